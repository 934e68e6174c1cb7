// The file search's vocabulary, shared with consoles: the option bits and conditions a console puts
// into the search request's SEARCH_INFO strings (as decimal texts).
//
// Rules callers rely on:
//  - The values travel between console and agent and never change.
//  - SEA_OPT_FILENAME, SEA_OPT_FILETYPE, SEA_OPT_VERSIONS, the size units and the version
//    conditions mean nothing to this agent: the name criterion is on whenever the pattern is not
//    empty, and sizes are always compared in KB.
#pragma once

// The name flags (SEARCH_INFO entry 1).
enum SeaFldNameFlags {
    SEA_NAME_START = 1,  // a new search, not the continuation of the last one
    SEA_NAME_CASE = 2,   // compare the name pattern with its case
    SEA_NAME_EXACT = 4,  // the whole name must equal the pattern
};

// The criterion switches (SEARCH_INFO entry 2).
enum SeaFldOptions {
    SEA_OPT_DATE = 1,
    SEA_OPT_ATTRIBUTES = 2,
    SEA_OPT_FILENAME = 4,
    SEA_OPT_FILETYPE = 8,
    SEA_OPT_OWNER = 16,
    SEA_OPT_PROTECTION = 32,
    SEA_OPT_SIZE = 64,
    SEA_OPT_VERSIONS = 128,
};

// The size condition (SEARCH_INFO entry 4).
enum SeaFldSizeCondition {
    SEA_MATCH_EQ = 1,
    SEA_MATCH_LT = 2,
    SEA_MATCH_GT = 4,
    SEA_MATCH_MASK1 = 7,
    SEA_MATCH_KB = 0x10000,
    SEA_MATCH_MB = 0x20000,
    SEA_MATCH_GB = 0x40000,
    SEA_MATCH_MASK2 = 0x70000,
};

// The date condition (SEARCH_INFO entry 8): a condition in the low bits, the time compared above.
enum SeaFldDateOptions {
    SEA_OPT_DATE_DAYS = 1,
    SEA_OPT_DATE_MONTHS = 2,
    SEA_OPT_DATE_RANGE = 4,
    SEA_OPT_RANGE_MASK = 7,
    SEA_OPT_DATE_CREATED = 0x10000,
    SEA_OPT_DATE_MODIFIED = 0x20000,
    SEA_OPT_DATE_LAST_ACCESSED = 0x40000,
    SEA_OPT_DATE_NOT_CREATED = 0x80000,
    SEA_OPT_DATE_NOT_MODIFIED = 0x100000,
    SEA_OPT_DATE_NOT_ACCESSED = 0x200000,
    SEA_OPT_DATE_MASK = 0x3F0000,
};

enum SeaFldVersionsCondition {
    SEA_MATCH_VER_EQ = 1,
    SEA_MATCH_VER_LT = 2,
    SEA_MATCH_VER_GT = 4,
    SEA_MATCH_MASK3 = 7,
};

// Where each criterion stands in the request's SEARCH_INFO list.
enum SeaInfoIndex {
    SEA_INFO_NAME = 0,
    SEA_INFO_NAME_FLAGS = 1,
    SEA_INFO_OPTIONS = 2,
    SEA_INFO_SIZE = 3,
    SEA_INFO_SIZE_CONDITION = 4,
    SEA_INFO_ATTRIBUTES = 5,
    SEA_INFO_OWNER = 6,
    SEA_INFO_PROTECTION = 7,
    SEA_INFO_DATE_CONDITION = 8,
    SEA_INFO_DATE_SINCE = 9,
    SEA_INFO_DATE_FROM = 10,
    SEA_INFO_DATE_TO = 11,
    SEA_INFO_MAX = 12,
};
