/* tq7html_config.h - the page maker's configuration file "tq7html.conf": reading one section
 * ("format") into attribute records, listing the sections, the value checks by type and
 * condition, and the packing of bit-field values.
 *
 * The file is <program dir>../../conf/tq7html.conf (the program directory as the parameter
 * library knows it, so jt_para_set_program_dir moves it for tests). Statement grammar, with
 * every blank of a line removed first:
 *
 *     name:TYPE:default:conditions[:target:mask]
 *
 * conditions is "*" for none, or up to 12 conditions joined by '|', each a number or a range
 * "min>max". target and mask only for BIT: the value is packed into the param named target.
 * A field is missing when the line ends before it; an empty default is a valid default.
 *
 * No state, no lock: each call opens, reads and closes the file. Every message goes to
 * standard error and begins "ERR:#tq7html:[" with the reporting function's name.
 */
#ifndef TQ7HTML_CONFIG_H
#define TQ7HTML_CONFIG_H

#include <stdint.h>

#define CONFIG_NAME_SIZE 32        /* name, type, target and condition texts, terminator included */
#define CONFIG_VALUE_SIZE 1024     /* default and value texts, terminator included */
#define CONFIG_COND_SLOTS 13       /* condition slots of a record; 12 are used */
#define CONFIG_COND_MAX 12
#define CONFIG_ATTR_MAX 100        /* statements of one section */
#define CONFIG_FORMAT_MAX 20       /* sections that config_check_format and the usage look at */

/* Data types and their ids. */
enum datatype {
    DATATYPE_CHR = 0,   /* any text, conditions not applied */
    DATATYPE_NUM = 1,   /* unsigned 32-bit number, C base 0 */
    DATATYPE_BIN = 2,   /* pairs of hexadecimal digits, one byte each */
    DATATYPE_BIT = 3,   /* a NUM packed into a target param under a mask */
    DATATYPE_SIG = 4,   /* signed 32-bit number */
};

/* One statement of a section. */
struct config_attr {
    char name[CONFIG_NAME_SIZE];
    char type[CONFIG_NAME_SIZE];
    char def[CONFIG_VALUE_SIZE];
    int cond_count;                                 /* 0: no conditions ("*") */
    char cond[CONFIG_COND_SLOTS][CONFIG_NAME_SIZE];
    char target[CONFIG_NAME_SIZE];                  /* BIT only */
    uint32_t mask;                                  /* BIT only, never 0 */
};

/* Reads the section named format into attrs (room for CONFIG_ATTR_MAX records).
 * 0 the section was read (*count statements), 1 no such section (*count 0), -1 the file cannot
 * be opened or a statement is invalid (reported with the line number and the line; nothing
 * of the section is kept). A section of more than CONFIG_ATTR_MAX statements is invalid. */
int config_get_attr(const char *format, struct config_attr *attrs, int *count);

/* 1 when one of the file's first CONFIG_FORMAT_MAX sections is named format, 0 otherwise,
 * -1 when the file cannot be opened. */
int config_check_format(const char *format);

/* The names of the file's first sections in file order, at most max, into names (each cut to
 * CONFIG_NAME_SIZE - 1 characters). Their number, -1 when the file cannot be opened. */
int config_get_format(char (*names)[CONFIG_NAME_SIZE], int max);

/* The type id of a type text, -1 for a text that names no type. */
int config_get_type(const char *type);

/* Checks value against the type and conditions: 1 valid; 0 it breaks the conditions (or a
 * condition met on the way is invalid); -1 the type is unknown or the value's form is wrong
 * (too long, empty, not a number of the type). NUM and BIT read like a 32-bit strtoul (a
 * leading '-' wraps: -5 is 4294967291), SIG like a 32-bit strtol; both fail beyond 32 bits. */
int config_check_cond(const char *type, const char (*cond)[CONFIG_NAME_SIZE], int cond_count, const char *value);

/* Reads one condition: 0 a single value (*single), 1 a range (*min, *max), -1 invalid. */
int config_cond_analysis(const char *cond, uint32_t *single, uint32_t *min, uint32_t *max);

/* Packs value under mask into the number held by target (CONFIG_VALUE_SIZE bytes, an empty
 * text is 0), written back as "0x%lx": target | (mask & (value << lowest set bit of mask)).
 * 0, -1 when the mask is 0 or a text is not a 32-bit number (target unchanged). */
int config_set_mask_value(const char *value, uint32_t mask, char *target);

#endif /* TQ7HTML_CONFIG_H */
