"""Parses a page the way a browser does (html5lib, the WHATWG parsing algorithm) and prints
what the page maker's tests compare, one record per line, fields split by tabs:

    error   <html5lib error code>
    title   <text>
    element <tag>                      every element, in document order
    object  <attribute> <value>        the object element's attributes, in source order
    param   <name> <value>             the param elements inside the object, in order

Backslash, tab and newline inside a field are written as \\\\, \\t and \\n.
Run with Debian's /usr/bin/python3 (package python3-html5lib).
"""
import sys

import html5lib


def field(text):
    return (text or "").replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")


def main(path):
    parser = html5lib.HTMLParser(namespaceHTMLElements=False)
    with open(path, "rb") as page:
        tree = parser.parse(page)   # bytes: the page's own meta charset decides the decoding
    out = []
    for _pos, code, _vars in parser.errors:
        out.append("error\t" + field(code))
    title = tree.find(".//title")
    if title is not None:
        out.append("title\t" + field(title.text))
    for element in tree.iter():
        out.append("element\t" + field(element.tag))
    for obj in tree.iter("object"):
        for name, value in obj.attrib.items():
            out.append("object\t" + field(name) + "\t" + field(value))
        for param in obj.iter("param"):
            out.append("param\t" + field(param.get("name")) + "\t" + field(param.get("value")))
    sys.stdout.write("".join(line + "\n" for line in out))


if __name__ == "__main__":
    main(sys.argv[1])
