/* tq7html_cmd.h - the page maker's commands: help, make (merge the command line's items with a
 * format's defaults, check and pack them, write the page) and check (keep a thread folder of
 * pages under 20 files), with their usage texts and the program's command table.
 *
 * One command per process; nothing is shared between calls. Usage texts and the pruning
 * lines go to standard output, messages ("ERR:#tq7html:[...") to standard error.
 *
 * Pages go to <program dir>../../www/html/[thread folder/]<file>; a file name beginning with
 * "/", "./" or "../" is used as given. A page is written whole (a temporary file in its
 * folder renamed over it) or not at all. Every text put into a page is HTML-escaped.
 */
#ifndef TQ7HTML_CMD_H
#define TQ7HTML_CMD_H

#define TQ7HTML_ITEM_MAX 100                 /* items of one make command */
#define TQ7HTML_VERSION_FILE "/usr/local/tesona/app/html/bin/html.cfg"
#define TQ7HTML_VERSION_KEY "ZuPlugInVersion"

/* Command ids; 240 to 242 also name the general outcomes. */
enum tq7html_id {
    TQ7HTML_HELP = 0,
    TQ7HTML_MAKE = 1,
    TQ7HTML_CHECK = 2,
    TQ7HTML_END = 240,      /* end of the table; general usage with failure */
    TQ7HTML_USAGE = 241,    /* general usage */
    TQ7HTML_VERSION = 242,  /* version */
};

/* Each operation takes the words from its command name on (argv[0] is "help", "make" or
 * "check") and returns the exit status: 0 success, 1 failure or a usage shown. */
int tq7html_help_operate(int argc, char **argv);
int make_operate(int argc, char **argv);
int check_operate(int argc, char **argv);

/* The whole program: the exit status for the command line (argv[0] the program). */
int tq7html_main(int argc, char **argv);

#endif /* TQ7HTML_CMD_H */
