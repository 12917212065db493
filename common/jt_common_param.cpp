// Configuration file reader (jt_conf_file: key=value lines into a string hash), command-line
// option fetch and comma-list splitting.
//
// Threads: a table is built once by the main thread and only read afterwards; nothing here
// takes a lock. Entries and texts come from jt_pvMalloc and belong to the table.
#include "jt_common_param.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "jt_common_debug.h"
#include "token.h"

namespace {

// These limits bound the temporary memory of jt_iCommonGetDelimitedInt to a 2049-byte copy and 512
// field pointers.
constexpr int kDelimitedLenMax = 2048;
constexpr int kDelimitedCountMax = 512;

// Multiply-by-31 hash; unsigned arithmetic makes the wrap on long keys well defined. "ab" gives 97
// * 31 + 98 = 3105, which is bucket 33 of 128. iBuckets must not be 0, which pvCommonHashStrCreate
// ensures.
unsigned int uiKeyBucket(const char *pcKey, int iBuckets)
{
    uint32_t ulHash = 0;
    for (const unsigned char *puc = reinterpret_cast<const unsigned char *>(pcKey); *puc != '\0'; ++puc) {
        ulHash = ulHash * 31u + *puc;
    }
    return ulHash % static_cast<uint32_t>(iBuckets);
}

conf_hash_entry *pstFindEntry(const char *pcKey, const conf_hash_tbl *pstTbl)
{
    const queue *pstBucket = &pstTbl->pstBuckets[uiKeyBucket(pcKey, pstTbl->iBucketCount)];
    for (queue_node *pst = pstBucket->first; pst != nullptr; pst = pst->next) {
        // The cast relies on stLink being the first member of conf_hash_entry; moving it would
        // break every walk over the buckets.
        conf_hash_entry *pstEntry = reinterpret_cast<conf_hash_entry *>(pst);
        if (strcmp(pstEntry->pcKey, pcKey) == 0) {
            return pstEntry;
        }
    }
    return nullptr;
}

// Also takes a half-built entry: the memory starts zero-filled, so a text that was never copied is
// NULL and jt_vFree ignores it.
void vFreeEntry(conf_hash_entry *pstEntry)
{
    jt_vFree(pstEntry->pcKey);
    jt_vFree(pstEntry->pcValue);
    jt_vFree(pstEntry);
}

char *pcCopyText(const char *pcText)
{
    size_t ulLen = strlen(pcText);
    char *pc = static_cast<char *>(jt_pvMalloc(ulLen + 1));
    if (pc != nullptr) {
        memcpy(pc, pcText, ulLen);   // terminator already zero
    }
    return pc;
}

// strtol over the leading digits, kept inside the int range instead of wrapping.
int iLenientInt(const char *pcText)
{
    long lValue = strtol(pcText, nullptr, 10);
    // Where long has 64 bits, 3000000000 comes back whole from strtol and is cut to 2147483647
    // here; where long has 32 bits, strtol has saturated already.
    if (lValue > INT_MAX) {
        return INT_MAX;
    }
    if (lValue < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(lValue);
}

// A whole base-10 number within the int range, nothing before or after it.
bool bStrictInt(const char *pcText, int *piValue)
{
    // strtol skips leading white space by itself, so it has to be refused beforehand.
    if (pcText[0] == '\0' || isspace(static_cast<unsigned char>(pcText[0]))) {
        return false;
    }
    char *pcEnd = nullptr;
    // strtol sets errno on overflow but never clears it, so an old value would make a good number
    // fail.
    errno = 0;
    long lValue = strtol(pcText, &pcEnd, 10);
    if (errno != 0 || pcEnd == pcText || *pcEnd != '\0' || lValue > INT_MAX || lValue < INT_MIN) {
        return false;
    }
    *piValue = static_cast<int>(lValue);
    return true;
}

// Returns an empty table with every bucket initialised, or NULL with nothing left allocated. The
// bucket count is fixed from here on, since it decides where each key is stored.
conf_hash_tbl *pvCommonHashStrCreate(int iBuckets)
{
    if (iBuckets < 1 || iBuckets > JT_CONF_BUCKETS_MAX) {
        JT_ERR("[buckets:%d]", iBuckets);
        return nullptr;
    }
    conf_hash_tbl *pstTbl = static_cast<conf_hash_tbl *>(jt_pvMalloc(sizeof(conf_hash_tbl)));
    if (pstTbl == nullptr) {
        JT_ERR("[size:%zu]", sizeof(conf_hash_tbl));
        return nullptr;
    }
    pstTbl->pstBuckets = static_cast<queue *>(jt_pvMalloc(sizeof(queue) * static_cast<size_t>(iBuckets)));
    if (pstTbl->pstBuckets == nullptr) {
        JT_ERR("[size:%zu]", sizeof(queue) * static_cast<size_t>(iBuckets));
        jt_vFree(pstTbl);
        return nullptr;
    }
    for (int i = 0; i < iBuckets; ++i) {
        queue_init(&pstTbl->pstBuckets[i]);
    }
    pstTbl->iBucketCount = iBuckets;
    pstTbl->iEntryCount = 0;
    return pstTbl;
}

// unique_ptr skips its deleter for a NULL pointer, so a failed fopen never reaches fclose.
struct FileCloser {
    void operator()(FILE *pst) const { fclose(pst); }
};

}  // namespace

// Loads the file line by line: clean, split at '=', insert. The stream closes itself on every
// return, but the table is a raw pointer and has to be destroyed on each failure path. The caller
// frees the result with jt_vCommonDestroyHash.
conf_hash_tbl *jt_pvCommonCreateHash(const char *pcPath, int iBuckets)
{
    if (pcPath == nullptr) {
        JT_ERR("[path:NULL]");
        return nullptr;
    }
    conf_hash_tbl *pstTbl = pvCommonHashStrCreate(iBuckets);
    if (pstTbl == nullptr) {
        return nullptr;
    }
    std::unique_ptr<FILE, FileCloser> pstFile(fopen(pcPath, "r"));
    if (!pstFile) {
        jt_vCommonDestroyHash(pstTbl);
        JT_ERR("[file:%s]", pcPath);
        return nullptr;
    }
    // A line longer than the buffer comes in pieces; each piece is a line of its own.
    char caLine[JT_CONF_LINE_SIZE];
    while (fgets(caLine, sizeof(caLine), pstFile.get()) != nullptr) {
        // Cleaning comes before splitting so that neither key nor value carries blanks or the line
        // end. It also applies inside values: "name = my file" is stored as "myfile".
        jt_vCommonCommentDelete(caLine);
        char *pcaFields[2] = {nullptr, nullptr};
        int iCount = 2;
        // iCount goes in as the capacity of the array and comes back as the number of fields. A
        // line that does not yield both key and value is passed over without failing the load.
        split_field(pcaFields, &iCount, '=', caLine, static_cast<int>(strlen(caLine)) + 1);
        if (iCount != 2) {
            continue;
        }
        // Insertion does not look for an existing key, so a repeated key becomes a second entry
        // hidden behind the first.
        if (iCommonHashStrInsert(pcaFields[0], pcaFields[1], pstTbl) < 0) {
            // The key only: the value may be a secret such as a password.
            JT_ERR("[Buffer:%s]", pcaFields[0]);
            jt_vCommonDestroyHash(pstTbl);
            return nullptr;
        }
    }
    return pstTbl;
}

const char *jt_pcCommonFindHashStr(const char *pcKey, const conf_hash_tbl *pstTbl)
{
    if (pcKey == nullptr || pstTbl == nullptr) {
        return nullptr;
    }
    const conf_hash_entry *pstEntry = pstFindEntry(pcKey, pstTbl);
    return pstEntry != nullptr ? pstEntry->pcValue : nullptr;
}

// An absent key and a stored -1 give the same result; jt_iCommonFindHashIntStrict tells them
// apart.
int jt_iCommonFindHashInt(const char *pcKey, const conf_hash_tbl *pstTbl)
{
    const char *pcValue = jt_pcCommonFindHashStr(pcKey, pstTbl);
    if (pcValue == nullptr) {
        return -1;
    }
    return iLenientInt(pcValue);
}

int jt_iCommonFindHashIntStrict(const char *pcKey, const conf_hash_tbl *pstTbl, int *piValue)
{
    if (pcKey == nullptr || pstTbl == nullptr || piValue == nullptr) {
        return -1;
    }
    const char *pcValue = jt_pcCommonFindHashStr(pcKey, pstTbl);
    if (pcValue == nullptr) {
        // *piValue stays untouched here and on -1, so a caller can preset a default before the
        // call.
        return 0;
    }
    return bStrictInt(pcValue, piValue) ? 1 : -1;
}

// Goes bucket by bucket, so keys are reported in hash order rather than file order. The callback
// must not change the table, because the walk reads the current node's link after it returns.
int jt_iCommonHashUnknownKeys(const conf_hash_tbl *pstTbl, const char *const *ppcKnown, int iKnown,
                              void (*pfUnknown)(const char *pcKey, void *pvUser), void *pvUser)
{
    if (pstTbl == nullptr || iKnown < 0 || (ppcKnown == nullptr && iKnown > 0)) {
        return -1;
    }
    int iCount = 0;
    for (int i = 0; i < pstTbl->iBucketCount; ++i) {
        for (const queue_node *pst = pstTbl->pstBuckets[i].first; pst != nullptr; pst = pst->next) {
            const conf_hash_entry *pstEntry = reinterpret_cast<const conf_hash_entry *>(pst);
            // A lookup finds the first entry of a key, so any other entry with that key is a
            // repeat. It is treated as known to avoid a second report.
            bool bKnown = pstFindEntry(pstEntry->pcKey, pstTbl) != pstEntry;   // a repeat: named already
            for (int k = 0; k < iKnown && !bKnown; ++k) {
                bKnown = strcmp(pstEntry->pcKey, ppcKnown[k]) == 0;
            }
            if (!bKnown) {
                ++iCount;
                if (pfUnknown != nullptr) {
                    pfUnknown(pstEntry->pcKey, pvUser);
                }
            }
        }
    }
    return iCount;
}

void jt_vCommonDestroyHash(conf_hash_tbl *pstTbl)
{
    if (pstTbl == nullptr) {
        return;
    }
    for (int i = 0; i < pstTbl->iBucketCount; ++i) {
        // Each entry is unlinked before it is freed, so the queue never points to released memory.
        // The bucket array goes last because it holds the queue heads.
        while (void *pv = queue_detach(&pstTbl->pstBuckets[i])) {
            vFreeEntry(static_cast<conf_hash_entry *>(pv));
        }
    }
    jt_vFree(pstTbl->pstBuckets);
    jt_vFree(pstTbl);
}

// Both texts are copied, so the caller may reuse its line buffer straight away. The entry joins
// its bucket only when complete; a failure leaves the table as it was.
int iCommonHashStrInsert(const char *pcKey, const char *pcValue, conf_hash_tbl *pstTbl)
{
    if (pcKey == nullptr || pcValue == nullptr || pstTbl == nullptr) {
        return -1;
    }
    conf_hash_entry *pstEntry = static_cast<conf_hash_entry *>(jt_pvMalloc(sizeof(conf_hash_entry)));
    if (pstEntry == nullptr) {
        return -1;
    }
    pstEntry->pcKey = pcCopyText(pcKey);
    pstEntry->pcValue = pcCopyText(pcValue);
    if (pstEntry->pcKey == nullptr || pstEntry->pcValue == nullptr) {
        vFreeEntry(pstEntry);
        return -1;
    }
    queue_attach(pstEntry, &pstTbl->pstBuckets[uiKeyBucket(pcKey, pstTbl->iBucketCount)]);
    pstTbl->iEntryCount++;
    return 1;
}

void jt_vCommonCommentDelete(char *pcText)
{
    if (pcText == nullptr) {
        return;
    }
    // strcspn returns the full length when none of the characters occurs, so the write then merely
    // replaces the terminator with itself.
    pcText[strcspn(pcText, "#\r\n")] = '\0';
    // The write position never passes the read position, so compacting in place is possible. "port
    // = 8554 # main" ends as "port=8554".
    char *pcOut = pcText;
    for (const char *pcIn = pcText; *pcIn != '\0'; ++pcIn) {
        if (*pcIn != ' ' && *pcIn != '\t') {
            *pcOut++ = *pcIn;
        }
    }
    *pcOut = '\0';
}

// Success is 0, or 1 when the key was inserted, so callers should test for a negative result.
// Replacing or deleting frees the old text, and pointers obtained earlier from
// jt_pcCommonFindHashStr become invalid.
int jt_iCommonUpdateHashStr(const char *pcKey, const char *pcValue, conf_hash_tbl *pstTbl)
{
    if (pcKey == nullptr || pcValue == nullptr || pstTbl == nullptr) {
        return -1;
    }
    conf_hash_entry *pstEntry = pstFindEntry(pcKey, pstTbl);
    if (pstEntry == nullptr) {
        return pcValue[0] == '\0' ? 0 : iCommonHashStrInsert(pcKey, pcValue, pstTbl);
    }
    if (pcValue[0] == '\0') {
        // The entry must leave its queue before its memory is freed. If the file gave the key
        // twice, the next occurrence is now the one found.
        queue_delete(pstEntry, &pstTbl->pstBuckets[uiKeyBucket(pcKey, pstTbl->iBucketCount)]);
        vFreeEntry(pstEntry);
        pstTbl->iEntryCount--;
        return 0;
    }
    // The copy is made before the old value is freed, so the old value survives a lack of memory,
    // and pcValue may even point into it.
    char *pcNew = pcCopyText(pcValue);
    if (pcNew == nullptr) {
        return -1;
    }
    jt_vFree(pstEntry->pcValue);
    pstEntry->pcValue = pcNew;
    return 0;
}

int jt_iCommonGetArg(int iArgc, char *const *ppcArgv, const char *pcOption, char *pcOut, int iOutSize)
{
    if (iArgc <= 1 || ppcArgv == nullptr || pcOption == nullptr || pcOut == nullptr || iOutSize <= 0) {
        return -1;
    }
    // Index 0 is the program name and is never compared.
    for (int i = 1; i < iArgc; ++i) {
        if (ppcArgv[i] == nullptr) {
            return -1;
        }
        if (strncmp(ppcArgv[i], pcOption, static_cast<size_t>(iOutSize)) != 0) {
            continue;
        }
        if (i + 1 >= iArgc || ppcArgv[i + 1] == nullptr) {
            JT_ERR("[Identifier:%s]", pcOption);
            return -1;
        }
        const char *pcValue = ppcArgv[i + 1];
        size_t ulLen = strlen(pcValue);
        // The terminator needs a place too: with iOutSize 8 a value of 7 characters fits and one
        // of 8 is refused. An empty value is a success with length 0.
        if (ulLen >= static_cast<size_t>(iOutSize)) {
            JT_ERR("[arg:%s]", pcValue);
            return -1;
        }
        memcpy(pcOut, pcValue, ulLen + 1);
        return static_cast<int>(ulLen);
    }
    return -1;
}

// Marks in a first pass what the known options use and reports the rest in a second, so the order
// of ppcKnown does not affect the order of the reports.
int jt_iCommonUnknownArgs(int iArgc, char *const *ppcArgv, const char *const *ppcKnown, int iKnown,
                          void (*pfUnknown)(const char *pcArg, void *pvUser), void *pvUser)
{
    if (ppcArgv == nullptr || iKnown < 0 || (ppcKnown == nullptr && iKnown > 0)) {
        return -1;
    }
    std::vector<bool> vTaken(iArgc > 0 ? static_cast<size_t>(iArgc) : 0, false);
    for (int k = 0; k < iKnown; ++k) {
        for (int i = 1; i < iArgc && ppcArgv[i] != nullptr; ++i) {
            if (strcmp(ppcArgv[i], ppcKnown[k]) == 0) {
                vTaken[static_cast<size_t>(i)] = true;
                if (i + 1 < iArgc) {
                    vTaken[static_cast<size_t>(i) + 1] = true;
                }
                // Only the first occurrence of an option is taken. For "prog -c a -c b" with -c
                // known, arguments 1 and 2 are marked, while 3 and 4 are reported, giving 2.
                break;
            }
        }
    }
    int iCount = 0;
    for (int i = 1; i < iArgc && ppcArgv[i] != nullptr; ++i) {
        if (!vTaken[static_cast<size_t>(i)]) {
            ++iCount;
            if (pfUnknown != nullptr) {
                pfUnknown(ppcArgv[i], pvUser);
            }
        }
    }
    return iCount;
}

// piValues needs room for iMaxCount integers. Splitting is done on a private copy, so the caller's
// text stays unchanged; both temporary buffers are released on every return.
int jt_iCommonGetDelimitedInt(const char *pcText, int iLen, char cDelim, int *piValues, int iMaxCount)
{
    if (pcText == nullptr || piValues == nullptr || iLen < 1 || iLen > kDelimitedLenMax || iMaxCount < 1 ||
        iMaxCount > kDelimitedCountMax) {
        JT_ERR("[len:%d][count:%d]", iLen, iMaxCount);
        return -1;
    }
    std::unique_ptr<char, decltype(&jt_vFree)> pcCopy(static_cast<char *>(jt_pvMalloc(static_cast<size_t>(iLen) + 1)),
                                                      &jt_vFree);
    std::unique_ptr<char *, decltype(&jt_vFree)> ppcFields(
        static_cast<char **>(jt_pvMalloc(sizeof(char *) * static_cast<size_t>(iMaxCount))), &jt_vFree);
    if (!pcCopy || !ppcFields) {
        JT_ERR("[len:%d][count:%d]", iLen, iMaxCount);
        return -1;
    }
    // The copy has iLen + 1 zero-filled bytes, so it stays terminated even when strncpy fills all
    // iLen of them.
    strncpy(pcCopy.get(), pcText, static_cast<size_t>(iLen));   // stops at the text's end; rest stays zero
    int iCount = iMaxCount;
    split_field(ppcFields.get(), &iCount, cDelim, pcCopy.get(), static_cast<int>(strlen(pcCopy.get())) + 1);
    int iStored = 0;
    for (int i = 0; i < iCount; ++i) {
        // Empty fields are skipped and the values close up: fields "8", "" and "15" store 8 and 15
        // and return 2. A value's index may therefore differ from its field's position.
        if (ppcFields.get()[i][0] != '\0') {
            piValues[iStored++] = iLenientInt(ppcFields.get()[i]);
        }
    }
    return iStored;
}
