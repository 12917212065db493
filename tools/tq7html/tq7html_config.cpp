// The page maker's configuration file: section reading, section listing, value checks by type
// and condition, bit-field packing. No state: each call opens and closes the file itself.
#include "tq7html_config.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tq7_param.h"

namespace {

constexpr const char *kConfName = "tq7html.conf";
constexpr const char *kConfSubdir = "../../conf/";
constexpr int kLineSize = 1024;          // fgets buffer: a longer line is read as several lines
constexpr size_t kCondTextMax = 415;     // the conditions field of a statement

// Statement error codes, in the order the fields are checked.
enum StatementCode {
    // The values are printed as they stand in "[code:N]" messages. 0 means success in the
    // functions that return them, so no code may be 0.
    kCodeName = 237,
    kCodeType = 247,
    kCodeTypeUnknown = 255,
    kCodeDefault = 262,
    kCodeConditions = 272,
    kCodeTarget = 288,
    kCodeMaskText = 297,
    kCodeMaskValue = 302,
    kCodeFirstCond = 313,
    kCodeLaterCond = 328,
    kCodeCondCount = 336,
    kNoCode = -1,   // the failure was reported already, or has no code
};

struct TypeName {
    const char *name;
    int id;
};
constexpr TypeName kTypes[] = {
    {"CHR", DATATYPE_CHR}, {"NUM", DATATYPE_NUM}, {"BIN", DATATYPE_BIN}, {"BIT", DATATYPE_BIT}, {"SIG", DATATYPE_SIG},
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Works in place: the write position never passes the read position. It also removes the line end
// left by fgets, which section_name relies on to find ']' as the last character. Blanks inside a
// default text disappear too.
void strip_blanks(char *s)
{
    char *out = s;
    for (char *in = s; *in != '\0'; ++in)
        if (!is_blank(*in))
            *out++ = *in;
    *out = '\0';
}

// The digits after an optional run of white space and one sign, as strtoul reads them.
// False when no digit follows, trailing text is left, or the magnitude needs more than 32 bits.
bool read_magnitude(const char *text, bool *negative, unsigned long long *magnitude)
{
    const char *p = text;
    // The cast matters here and in the other character tests: a negative char passed to isspace or
    // isdigit is undefined behaviour.
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    *negative = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p)))
        return false;   // strtoull would take a second sign or more white space here
    // strtoull sets errno only on overflow and leaves an older value alone, so it is cleared
    // first. Base 0 accepts "0x1F" as 31 and "010" as 8; "08" stops at the 8 and fails the end
    // test below.
    errno = 0;
    char *end = nullptr;
    *magnitude = std::strtoull(p, &end, 0);
    return errno == 0 && *end == '\0' && *magnitude <= 0xFFFFFFFFull;
}

// A whole number as a 32-bit strtoul reads it: a leading '-' negates modulo 2^32.
bool parse_u32(const char *text, uint32_t *out)
{
    // The sign is applied after the range check, so "-1" becomes 0xFFFFFFFF while "-4294967296" is
    // refused. *out is written only on success.
    bool negative = false;
    unsigned long long magnitude = 0;
    if (!read_magnitude(text, &negative, &magnitude))
        return false;
    *out = negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(magnitude)) : static_cast<uint32_t>(magnitude);
    return true;
}

// A whole number as a 32-bit strtol reads it, without its clamping: out of range is false.
bool parse_s32(const char *text, int32_t *out)
{
    bool negative = false;
    unsigned long long magnitude = 0;
    // The negative side reaches one further: "-2147483648" passes and "2147483648" does not. The
    // negation below is done in long long because 0x80000000 has no positive int32_t counterpart.
    if (!read_magnitude(text, &negative, &magnitude) || magnitude > (negative ? 0x80000000ull : 0x7FFFFFFFull))
        return false;
    *out = negative ? static_cast<int32_t>(-static_cast<long long>(magnitude)) : static_cast<int32_t>(magnitude);
    return true;
}

// The value 0 to 15 of one digit in either case, or -1 for any other character, the string
// terminator included.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
}

// The configuration file, read line by line with every blank removed and lines counted.
class ConfFile {
public:
    // Reports a failed open itself, under the public function's name given as reporter; callers
    // only test is_open and return -1.
    explicit ConfFile(const char *reporter)
    {
        char path[JT_PARA_PATH_MAX];
        if (jt_para_get_path(kConfName, path, kConfSubdir) == 0)
            m_fp = std::fopen(path, "r");
        if (m_fp == nullptr)
            std::fprintf(stderr, "ERR:#tq7html:[%s]=config-file open error\n", reporter);
    }
    ~ConfFile()
    {
        if (m_fp != nullptr)
            std::fclose(m_fp);
    }
    // A copy would close the same FILE a second time in its destructor.
    ConfFile(const ConfFile &) = delete;
    ConfFile &operator=(const ConfFile &) = delete;

    bool is_open() const { return m_fp != nullptr; }
    int line_number() const { return m_line; }

    // The next line that is not empty and not a comment; false at the end of the file.
    bool next(char *line)
    {
        // Needs an open file and a buffer of kLineSize bytes. Skipped empty and comment lines are
        // counted as well, so the number in an error message is the position in the file and not
        // among the statements.
        while (std::fgets(line, kLineSize, m_fp) != nullptr) {
            ++m_line;
            strip_blanks(line);
            if (line[0] != '\0' && line[0] != '#')
                return true;
        }
        return false;
    }

private:
    FILE *m_fp = nullptr;
    int m_line = 0;
};

// A section line's name: the text between '[' and a ']' that ends the line; empty without it.
std::string section_name(const char *line)
{
    // Callers have already seen the '['. "[web]" has length 5, so 3 characters from index 1 give
    // "web". An unclosed "[web" gives the empty name but still counts as a section line for the
    // callers.
    size_t len = std::strlen(line);
    if (len < 2 || line[len - 1] != ']')
        return "";
    return std::string(line + 1, len - 2);
}

// Splits the next ':' field off *cursor; false when the line ended before it.
bool next_field(char **cursor, char **field)
{
    // A null cursor means the line has ended, which keeps a missing field apart from an empty one:
    // "a:NUM::*" yields "a", "NUM", "" and "*", and the fifth call returns false.
    if (*cursor == nullptr)
        return false;
    *field = *cursor;
    char *colon = std::strchr(*cursor, ':');
    if (colon != nullptr) {
        *colon = '\0';
        *cursor = colon + 1;
    } else {
        *cursor = nullptr;
    }
    return true;
}

bool fits(const char *text, size_t min, size_t max) { return std::strlen(text) >= min && std::strlen(text) <= max; }

// Splits the conditions field into attr; 0 or an error code.
int split_conditions(char *text, config_attr *attr)
{
    // Cuts text at each '|' in place and copies the parts into the record. Only lengths and the
    // count are checked here; whether a part is a number or range shows when config_cond_analysis
    // reads it.
    attr->cond_count = 0;
    if (std::strcmp(text, "*") == 0)
        return 0;
    char *cursor = text;
    bool first = true;
    while (cursor != nullptr) {
        char *bar = std::strchr(cursor, '|');
        if (bar != nullptr)
            *bar = '\0';
        char *cond = cursor;
        cursor = bar != nullptr ? bar + 1 : nullptr;
        // The first condition may not be empty, so an empty conditions field, which passes the
        // length check in parse_statement, ends here with kCodeFirstCond. No conditions must be
        // written as "*".
        if (first) {
            first = false;
            if (!fits(cond, 1, CONFIG_NAME_SIZE - 1))
                return kCodeFirstCond;
        } else if (cond[0] == '\0') {
            continue;   // "1||2" is two conditions
        } else if (!fits(cond, 1, CONFIG_NAME_SIZE - 1)) {
            return kCodeLaterCond;
        }
        // Tested after empty parts are skipped, so only a thirteenth real condition fails.
        if (attr->cond_count == CONFIG_COND_MAX)
            return kCodeCondCount;
        std::snprintf(attr->cond[attr->cond_count++], CONFIG_NAME_SIZE, "%s", cond);
    }
    return 0;
}

// Reads one statement into attr: 0, a statement code, or kNoCode when already reported.
int parse_statement(char *line, config_attr *attr)
{
    *attr = config_attr{};
    // The field pointers all point into line, which next_field cuts up, so line must stay
    // unchanged until the texts are copied. Text after the last field needed for the type is not
    // looked at.
    char *cursor = line;
    char *name = nullptr, *type = nullptr, *def = nullptr, *conds = nullptr;
    if (!next_field(&cursor, &name) || !fits(name, 1, CONFIG_NAME_SIZE - 1))
        return kCodeName;
    if (!next_field(&cursor, &type) || !fits(type, 1, CONFIG_NAME_SIZE - 1))
        return kCodeType;
    if (config_get_type(type) < 0)
        return kCodeTypeUnknown;
    if (!next_field(&cursor, &def) || !fits(def, 0, CONFIG_VALUE_SIZE - 1))
        return kCodeDefault;
    if (!next_field(&cursor, &conds) || !fits(conds, 0, kCondTextMax))
        return kCodeConditions;
    std::snprintf(attr->name, sizeof(attr->name), "%s", name);
    std::snprintf(attr->type, sizeof(attr->type), "%s", type);
    std::snprintf(attr->def, sizeof(attr->def), "%s", def);
    if (config_get_type(type) == DATATYPE_BIT) {
        char *target = nullptr, *mask = nullptr;
        if (!next_field(&cursor, &target) || !fits(target, 1, CONFIG_NAME_SIZE - 1))
            return kCodeTarget;
        if (!next_field(&cursor, &mask) || !fits(mask, 1, CONFIG_NAME_SIZE - 1))
            return kCodeMaskText;
        // A zero mask has no lowest set bit to shift by, and config_set_mask_value refuses it, so
        // it is stopped at reading time.
        if (!parse_u32(mask, &attr->mask) || attr->mask == 0)
            return kCodeMaskValue;
        std::snprintf(attr->target, sizeof(attr->target), "%s", target);
    }
    // Conditions are split after the BIT fields, so a statement with both a bad mask and a bad
    // condition reports the mask.
    int code = split_conditions(conds, attr);
    if (code != 0)
        return code;
    // Without conditions the default is not checked against its type: an empty NUM default passes
    // with "*", but with conditions config_check_cond returns -1 for it and the statement is
    // refused.
    if (attr->cond_count > 0) {
        int result = config_check_cond(attr->type, attr->cond, attr->cond_count, attr->def);
        if (result == 0) {
            std::fprintf(stderr, "ERR:#tq7html:[%s]=condition error of default-value\n", "config_get_attr");
            return kNoCode;
        }
        if (result < 0) {
            std::fprintf(stderr, "ERR:#tq7html:[%s]=condition error of statement\n", "config_get_attr");
            return kNoCode;
        }
    }
    return 0;
}

}  // namespace

int config_get_attr(const char *format, config_attr *attrs, int *count)
{
    if (format == nullptr || attrs == nullptr || count == nullptr)
        return -1;
    *count = 0;
    ConfFile file("config_get_attr");
    if (!file.is_open())
        return -1;
    char line[kLineSize];
    bool inside = false;
    while (file.next(line)) {
        if (line[0] == '[') {
            // The next section line ends the read, so a later section of the same name is never
            // reached. Statements of other sections are skipped unparsed and cannot cause an
            // error.
            if (inside)
                return 0;
            inside = section_name(line) == format;
            continue;
        }
        if (!inside)
            continue;
        const std::string as_read = line;   // the split below cuts the buffer
        // Statements are parsed straight into the caller's array and counted only on success. The
        // count is tested first, so a full array is not written past; that case prints just the
        // line message below.
        int code = *count < CONFIG_ATTR_MAX ? parse_statement(line, &attrs[*count]) : kNoCode;
        if (code == 0) {
            ++*count;
            continue;
        }
        if (code != kNoCode)
            std::fprintf(stderr, "ERR:#tq7html:[%s]=invalid statement [code:%d]\n", "config_get_attr", code);
        std::fprintf(stderr, "ERR:#tq7html:[%s]=invalid config-file [line:%d]={%s}\n", "config_get_attr",
                     file.line_number(), as_read.c_str());
        *count = 0;
        return -1;
    }
    // At the end of the file, a section that was found but holds no statements still gives 0, with
    // a count of 0.
    return inside ? 0 : 1;
}

int config_get_format(char (*names)[CONFIG_NAME_SIZE], int max)
{
    ConfFile file("config_get_format");
    if (!file.is_open())
        return -1;
    char line[kLineSize];
    int found = 0;
    // The limit is tested before the next read, so names is never written past max and a max of 0
    // reads nothing.
    while (found < max && file.next(line)) {
        if (line[0] == '[')
            std::snprintf(names[found++], CONFIG_NAME_SIZE, "%s", section_name(line).c_str());
    }
    return found;
}

int config_check_format(const char *format)
{
    if (format == nullptr)
        return 0;
    ConfFile file("config_get_format");
    if (!file.is_open())
        return -1;
    char line[kLineSize];
    int sections = 0;
    while (sections < CONFIG_FORMAT_MAX && file.next(line)) {
        if (line[0] != '[')
            continue;
        // Counted before the comparison, so the last section within the limit is still compared.
        // Sections with repeated or empty names use up the limit too.
        ++sections;
        if (section_name(line) == format)
            return 1;
    }
    return 0;
}

int config_get_type(const char *type)
{
    if (type == nullptr)
        return -1;
    // The match is exact and case-sensitive: "num" is not a type.
    for (const TypeName &t : kTypes)
        if (std::strcmp(type, t.name) == 0)
            return t.id;
    return -1;
}

int config_cond_analysis(const char *cond, uint32_t *single, uint32_t *min, uint32_t *max)
{
    if (cond == nullptr || single == nullptr || min == nullptr || max == nullptr)
        return -1;
    if (std::strlen(cond) >= CONFIG_NAME_SIZE) {
        std::fprintf(stderr, "ERR:#tq7html:[%s]=invalid conditional statement\n", "config_cond_analysis");
        return -1;
    }
    // Split at '>' with empty parts skipped, so ">5" and "5>" read as the single value 5.
    std::vector<std::string> parts;
    std::string part;
    // The loop also runs on the terminator so that the last part is stored. "1>5" gives "1" and
    // "5"; ">" gives no part and "1>2>3" gives three, both refused below.
    for (const char *p = cond;; ++p) {
        if (*p == '>' || *p == '\0') {
            if (!part.empty())
                parts.push_back(part);
            part.clear();
            if (*p == '\0')
                break;
        } else {
            part += *p;
        }
    }
    uint32_t first = 0, second = 0;
    if (parts.empty() || parts.size() > 2 || !parse_u32(parts[0].c_str(), &first) ||
        (parts.size() == 2 && !parse_u32(parts[1].c_str(), &second))) {
        std::fprintf(stderr, "ERR:#tq7html:[%s]=invalid conditional statement=%s\n", "config_cond_analysis", cond);
        return -1;
    }
    // Only the outputs that belong to the returned kind are written. The bounds are not compared,
    // because their order depends on whether the caller reads them as signed.
    if (parts.size() == 1) {
        *single = first;
        return 0;
    }
    *min = first;
    *max = second;
    return 1;
}

int config_check_cond(const char *type, const char (*cond)[CONFIG_NAME_SIZE], int cond_count, const char *value)
{
    int id = config_get_type(type);
    if (id < 0) {
        std::fprintf(stderr, "ERR:#tq7html:[%s]=invalid data-type=%s\n", "config_check_cond", type ? type : "");
        return -1;
    }
    if (value == nullptr || cond_count < 0 || cond_count > CONFIG_COND_SLOTS || (cond_count > 0 && cond == nullptr))
        return -1;
    if (std::strlen(value) >= CONFIG_VALUE_SIZE) {
        std::fprintf(stderr, "ERR:#tq7html:[%s]=invalid length of value=%s\n", "config_check_cond", value);
        return -1;
    }
    // Text passes before the empty test, so an empty CHR value is valid while an empty value of
    // another type is -1.
    if (id == DATATYPE_CHR)
        return 1;
    if (value[0] == '\0')
        return -1;
    std::vector<uint32_t> items;
    bool valid = true;
    if (id == DATATYPE_BIN) {
        size_t len = std::strlen(value);
        valid = len % 2 == 0;
        // The loop stops at the first bad pair. What that pair pushed is never used, since an
        // invalid value returns before the conditions. "0A1F" gives the items 10 and 31.
        for (size_t i = 0; valid && i < len; i += 2) {
            int high = hex_digit(value[i]);
            int low = hex_digit(value[i + 1]);
            valid = high >= 0 && low >= 0;
            items.push_back(static_cast<uint32_t>(high * 16 + low));
        }
    } else if (id == DATATYPE_SIG) {
        int32_t number = 0;
        valid = parse_s32(value, &number);
        items.push_back(static_cast<uint32_t>(number));
    } else {
        uint32_t number = 0;
        valid = parse_u32(value, &number);
        items.push_back(number);
    }
    if (!valid) {
        std::fprintf(stderr, "ERR:#tq7html:[%s]=invalid value=%s\n", "config_check_cond", value);
        return -1;
    }
    // Comes after the form check, so a value without conditions must still be well formed for its
    // type.
    if (cond_count == 0)
        return 1;
    // Each item must meet at least one condition: "0A1F" under "0>15" fails because 31 is outside,
    // although 10 is inside. Types other than BIN have a single item.
    for (uint32_t item : items) {
        bool satisfied = false;
        for (int i = 0; i < cond_count && !satisfied; ++i) {
            uint32_t single = 0, min = 0, max = 0;
            int kind = config_cond_analysis(cond[i], &single, &min, &max);
            // Conditions are read only until one matches, so an invalid one after the match goes
            // unnoticed, while one before it fails the value.
            if (kind < 0)
                return 0;
            // Conditions arrive as unsigned bit patterns: "-5>5" is 4294967291 and 5. Cast back to
            // signed it is the range -5 to 5; compared unsigned, no number would fit.
            if (id == DATATYPE_SIG) {
                int32_t v = static_cast<int32_t>(item);
                satisfied = kind == 0 ? v == static_cast<int32_t>(single)
                                      : v >= static_cast<int32_t>(min) && v <= static_cast<int32_t>(max);
            } else {
                satisfied = kind == 0 ? item == single : item >= min && item <= max;
            }
        }
        if (!satisfied)
            return 0;
    }
    return 1;
}

int config_set_mask_value(const char *value, uint32_t mask, char *target)
{
    if (value == nullptr || target == nullptr || mask == 0)
        return -1;
    uint32_t number = 0;
    uint32_t current = 0;
    // Both texts are read before anything is written, which keeps target unchanged on failure.
    if (!parse_u32(value, &number) || (target[0] != '\0' && !parse_u32(target, &current)))
        return -1;
    // The builtin is undefined for 0, which the first test has excluded.
    const int shift = __builtin_ctz(mask);
    // With mask 0xF0 the shift is 4, so value 3 gives 0x30, and a target of "0x5" becomes "0x35".
    // Bits too high for the mask are dropped: 0x13 also gives 0x30.
    const uint32_t field = mask & static_cast<uint32_t>(static_cast<uint64_t>(number) << shift);
    // The field is ORed in without clearing what it held: packing 3 and then 4 under 0xF0 leaves
    // 0x70. The "0x" form is read back by parse_u32, so several BIT values can be packed into one
    // target in turn.
    std::snprintf(target, CONFIG_VALUE_SIZE, "0x%lx", static_cast<unsigned long>(current | field));
    return 0;
}
