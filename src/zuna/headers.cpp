// The header object: construction, copies for derived files, sources and
// comments, zero/pole functions, release, and the process-wide switches.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "bridges/kaveril_bridge.h"
#include "base/checked.h"
#include "base/qrv_assert.h"
#include "zuna/genhd.h"
#include "zuna/genhd_priv.h"
#include "zuna/header.h"
#include "zuna/header_generation.h"
#include "zuna/headers_priv.h"

// Builds, copies, extends and releases header objects, which own their type part, texts, generic
// items, source headers and reference header. Copies start as plain struct assignments, after
// which owned pointers are replaced by duplicates so that two headers do not free the same block.
// Ownership can form a nested graph, so the release first collects the reachable headers and then
// frees them one by one, and duplication tracks the headers in progress to stop at cycles. A few
// process-wide switches, partly set from the environment, steer debugging and date stamping.
int ZunaDebug = 0;
// Holds the latest message from badhead; a newer one overwrites it.
char head_errtxt[100];
// Nonzero means the next write stamps the date. Zero suppresses that once, after which stamp_date
// sets it back to 1.
int update_date = 1;

namespace {

int old_sphere_flag = 0;

// The longest comment: the reader takes at most 24000 bytes of text payload,
// and the writer adds at least one NUL.
constexpr size_t MAX_COMMENT = 23999;

// Can turn debugging on but not off, so a value set by the program survives an unset variable.
void debug_from_env()
{
    if (std::getenv("ZUNADEBUG"))
        ZunaDebug = 1;
}

// Just the exact text "on" gives 1; an unset variable or another spelling gives 0.
int16_t obx_from_env()
{
    const char *v = std::getenv("ZUNA_OBX");
    return v && std::strcmp(v, "on") == 0 ? 1 : 0;
}

template <typename T>
T *alloc_zeroed(size_t n, const char *what)
{
    T *p = static_cast<T *>(zq::checked_calloc(n, sizeof(T)));
    // Callers use the result without a test of their own and rely on this check.
    qrv_assert(p != nullptr, what);
    return p;
}

// Copies bytes, so elements that are pointers would still be shared. A null source or a count of
// zero or less gives null, which lets callers pass absent arrays straight through.
template <typename T>
T *copy_array(const T *src, int32_t n)
{
    if (!src || n <= 0)
        return nullptr;
    T *p = alloc_zeroed<T>(static_cast<size_t>(n), "copy_array: calloc failed");
    std::memcpy(p, src, static_cast<size_t>(n) * sizeof(T));
    return p;
}

// Null stays null, so an absent text remains distinct from an empty one in the copy.
char *dup_text(const char *text)
{
    if (!text)
        return nullptr;
    char *p = savestring(text);
    qrv_assert(p != nullptr, "savestring failed");
    return p;
}

// The copy is shallow: its pointers still lead to the arrays of src. The caller must replace those
// that the copy is to own, or both headers would free them.
template <typename T>
T *dup_part(const T *src)
{
    T *p = alloc_zeroed<T>(1, "copy_header: calloc failed");
    *p = *src;
    return p;
}

// Number of gains and wts values of a filter type part.
int32_t filt_weights(const filt_header *f)
{
    return f->func_spec == 1 ? f->nbands : f->func_spec == 2 ? f->npoints : 0;
}

// Copy of an FEA type part. With copy_derived the derived flags and source
// lists are taken from src; without, the flags are all zero and no lists kept.
fea_header *copy_fea(const fea_header *src, bool copy_derived)
{
    fea_header *f = dup_part(src);
    const int32_t n = src->field_count;
    f->sizes = copy_array(src->sizes, n);
    f->starts = copy_array(src->starts, n);
    f->ranks = copy_array(src->ranks, n);
    f->types = copy_array(src->types, n);
    // The copy gets a flag array in both cases. dup_header removes it again when its source had
    // none.
    f->derived = copy_derived && src->derived ? copy_array(src->derived, n)
                                              : alloc_zeroed<int16_t>(n, "copy_header: calloc failed");
    f->names = nullptr;
    f->dimens = nullptr;
    f->enums = nullptr;
    f->srcfields = nullptr;
    if (src->names) {
        // The extra slot remains null, so the name table ends in a null pointer. The other
        // per-field tables have exactly n entries.
        f->names = alloc_zeroed<char *>(static_cast<size_t>(n) + 1, "copy_header: calloc failed");
        for (int32_t i = 0; i < n; ++i)
            f->names[i] = dup_text(src->names[i]);
    }
    if (src->dimens) {
        f->dimens = alloc_zeroed<int32_t *>(n, "copy_header: calloc failed");
        // Each dimension list is as long as the field's rank. A rank of 0 gives a null entry, and
        // without ranks all entries stay null because the lengths are unknown.
        for (int32_t i = 0; i < n && src->ranks; ++i)
            f->dimens[i] = copy_array(src->dimens[i], src->ranks[i]);
    }
    if (src->enums) {
        f->enums = alloc_zeroed<char **>(n, "copy_header: calloc failed");
        for (int32_t i = 0; i < n && src->types; ++i)
            if (src->types[i] == CODED)
                f->enums[i] = dup_strlist(src->enums[i]);
    }
    if (src->srcfields) {
        f->srcfields = alloc_zeroed<char **>(n, "copy_header: calloc failed");
        // Without copy_derived the table exists but holds null entries, in step with the zero
        // flags.
        for (int32_t i = 0; copy_derived && i < n && src->derived; ++i)
            if (src->derived[i])
                f->srcfields[i] = dup_strlist(src->srcfields[i]);
    }
    return f;
}

// Copy of the type part of src into h (h->common.type is src's).
void copy_type_part(header *h, const header *src, bool copy_derived)
{
    // The members of hd share storage, so this clears whichever one applies. Headers without a
    // type part leave the function with a null pointer.
    h->hd.sd = nullptr;
    if (!src->hd.sd)
        return;
    switch (src->common.type) {
    case FT_SPEC:
        h->hd.spec = dup_part(src->hd.spec);
        h->hd.spec->pre_emp = copy_zfunc(src->hd.spec->pre_emp);
        break;   // freqs stays shared
    case FT_SD:
        h->hd.sd = dup_part(src->hd.sd);
        h->hd.sd->prefilter = copy_zfunc(src->hd.sd->prefilter);
        h->hd.sd->de_emp = copy_zfunc(src->hd.sd->de_emp);
        break;
    case FT_FILT: {
        const filt_header *s = src->hd.filt;
        filt_header *f = h->hd.filt = dup_part(s);
        // Lengths follow the same rules as on disk: two edges per band, one value per point, and
        // the filt_weights count for gains and wts.
        f->bandedges = copy_floats(s->bandedges, 2 * static_cast<int32_t>(s->nbands));
        f->points = copy_floats(s->points, s->npoints);
        f->gains = copy_floats(s->gains, filt_weights(s));
        f->wts = copy_floats(s->wts, filt_weights(s));
        break;
    }
    case FT_SCBK:
        h->hd.scbk = dup_part(src->hd.scbk);
        break;
    case FT_FEA:
        h->hd.fea = copy_fea(src->hd.fea, copy_derived);
        break;
    default:
        break;
    }
}

bool has_type_part(int type)
{
    return type == FT_SPEC || type == FT_SD || type == FT_FILT || type == FT_SCBK || type == FT_FEA;
}

// Headers owned by hd: its sources and its reference header.
template <typename F>
void for_each_owned(const header *hd, F f)
{
    for (header *s : hd->variable.srchead)
        if (s)
            f(s);
    if (hd->variable.refhd)
        f(hd->variable.refhd);
}

// Every header reachable from root (root included), each once, without
// recursion: embedded headers from a file can nest deeply.
std::vector<header *> reachable(header *root)
{
    std::vector<header *> out, todo{root};
    // The set admits a header once, even if it is reached by two paths or through a cycle. That is
    // what prevents a double release in free_header.
    std::unordered_set<const header *> seen{root};
    while (!todo.empty()) {
        header *h = todo.back();
        todo.pop_back();
        out.push_back(h);
        for_each_owned(h, [&](header *s) {
            if (seen.insert(s).second)
                todo.push_back(s);
        });
    }
    return out;
}

// Also true when from and target are the same header, since reachable includes its root.
bool reaches(header *from, const header *target)
{
    for (const header *h : reachable(from))
        if (h == target)
            return true;
    return false;
}

// A duplicate with the same content and storage of its own. A header already
// being duplicated further up (a cycle) is left out rather than followed.
header *dup_header(const header *src, std::unordered_set<const header *> &active)
{
    // Holds the headers on the path from the outermost one down to src. An owned header found in
    // it is an ancestor and is skipped.
    active.insert(src);
    header *h = alloc_zeroed<header>(1, "copy_header: calloc failed");
    h->common = src->common;
    h->variable = src->variable;
    const bool fea = src->common.type == FT_FEA && src->hd.fea;
    copy_type_part(h, src, fea && src->hd.fea->derived);
    // copy_fea allocates a flag array even when src has none. Dropping it keeps the duplicate the
    // same as its source.
    if (fea && !src->hd.fea->derived) {
        std::free(h->hd.fea->derived);
        h->hd.fea->derived = nullptr;
    }
    varsize &v = h->variable;
    v.nnames = v.nheads = 0;
    for (int i = 0; i < 10; ++i) {
        v.source[i] = nullptr;
        v.srchead[i] = nullptr;
    }
    for (int i = 0; i < 10; ++i) {
        // Used slots are packed to the front, so sources in slots 0 and 2 end up in 0 and 1. Both
        // counts grow along with the copies and match what was really duplicated.
        if (src->variable.source[i])
            v.source[v.nnames++] = dup_text(src->variable.source[i]);
        const header *s = src->variable.srchead[i];
        if (s && !active.contains(s))
            v.srchead[v.nheads++] = dup_header(s, active);
    }
    v.typtxt = dup_text(src->variable.typtxt);
    v.comment = dup_text(src->variable.comment);
    v.refer = dup_text(src->variable.refer);
    v.current_path = dup_text(src->variable.current_path);
    const header *r = src->variable.refhd;
    v.refhd = r && !active.contains(r) ? dup_header(r, active) : nullptr;
    // The struct assignment left these chains pointing at the items of src. They must be cleared
    // before the copy's own items are added, or both headers would free the same ones.
    for (gen_hd *&b : v.gentab)
        b = nullptr;
    v.ngen = 0;
    copy_genhd_if(h, const_cast<header *>(src), nullptr);
    // Removed on the way out, so a header shared by two branches is duplicated in each of them;
    // just true ancestors are left out.
    active.erase(src);
    return h;
}

// The filter for copy_header: an item is carried over unless it has no name or one of these three
// names.
bool copied_by_copy_header(const char *name)
{
    return name && std::strcmp(name, "encoding") != 0 && std::strcmp(name, "sphere_hd_ptr") != 0 &&
           std::strcmp(name, "kaveril_hd_ptr") != 0;
}

// Releases what hd owns itself, not the headers it owns.
void free_own_parts(header *hd)
{
    // The arrays inside a type part are freed before the part itself, as the pointers to them live
    // there.
    switch (hd->common.type) {
    case FT_SD:
        if (sd_header *s = hd->hd.sd) {
            free_zfunc(s->prefilter);
            free_zfunc(s->de_emp);
        }
        break;
    case FT_SPEC:
        // freqs is not freed here, since copies made by copy_type_part share it.
        if (hd->hd.spec)
            free_zfunc(hd->hd.spec->pre_emp);
        break;
    case FT_FILT:
        if (filt_header *f = hd->hd.filt) {
            std::free(f->bandedges);
            std::free(f->points);
            std::free(f->gains);
            std::free(f->wts);
        }
        break;
    case FT_FEA:
        if (fea_header *f = hd->hd.fea) {
            const int n = f->field_count;
            for (int i = 0; f->names && i < n; ++i)
                std::free(f->names[i]);
            if (f->dimens && !f->ranks)
                std::fprintf(stderr, "free_header: non-NULL dimens but NULL ranks");
            // These loops need the tables and field_count intact, so the entries go first and the
            // tables after them.
            for (int i = 0; f->dimens && f->ranks && i < n; ++i)
                std::free(f->dimens[i]);
            for (int i = 0; f->enums && i < n; ++i)
                free_strlist(f->enums[i]);
            for (int i = 0; f->srcfields && i < n; ++i)
                free_strlist(f->srcfields[i]);
            std::free(f->names);
            std::free(f->sizes);
            std::free(f->ranks);
            std::free(f->dimens);
            std::free(f->types);
            std::free(f->enums);
            std::free(f->starts);
            std::free(f->derived);
            std::free(f->srcfields);
        }
        break;
    default:
        break;
    }
    std::free(hd->hd.sd);   // whichever member: the type part itself
    varsize &v = hd->variable;
    for (char *s : v.source)
        std::free(s);
    std::free(v.typtxt);
    std::free(v.comment);
    std::free(v.refer);
    std::free(v.current_path);
    // Runs while hd is still allocated, because the table is part of it.
    free_genhd_table(hd);
    std::free(hd);
}

} // namespace

// Type 0 is accepted and gives a header without a type part. An unknown type leaves a message in
// head_errtxt and returns null; otherwise the caller gets a zeroed header to release with
// free_header.
header *new_header(int type)
{
    if (type != 0 && !has_type_part(type)) {
        badhead(0, "new_header: bad type");
        return nullptr;
    }
    header *h = alloc_zeroed<header>(1, "new_header: calloc failed");
    zuna::header_changed();
    h->common.type = static_cast<int16_t>(type);
    h->common.obx = obx_from_env();
    h->common.machine_code = SUN4_CODE;
    switch (type) {
    case FT_SPEC: h->hd.spec = alloc_zeroed<spec_header>(1, "new_header: calloc failed"); break;
    case FT_SD: h->hd.sd = alloc_zeroed<sd_header>(1, "new_header: calloc failed"); break;
    case FT_FILT: h->hd.filt = alloc_zeroed<filt_header>(1, "new_header: calloc failed"); break;
    case FT_SCBK: h->hd.scbk = alloc_zeroed<scbk_header>(1, "new_header: calloc failed"); break;
    case FT_FEA: h->hd.fea = alloc_zeroed<fea_header>(1, "new_header: calloc failed"); break;
    default: break;
    }
    return h;
}

// The set starts with src, so a reference chain that leads back to src ends there. A header that
// is its own reference gives null.
header *copy_refhd(const header *src)
{
    std::unordered_set<const header *> active{src};
    const header *r = src->variable.refhd;
    return r && r != src ? dup_header(r, active) : nullptr;
}

// Makes a header for a derived file, unlike dup_header, which aims at the same content. Sources,
// comment, program details and date are left behind, while the type part, texts, reference header
// and most generic items are duplicated.
header *copy_header(header *src)
{
    qrv_assert(src != nullptr, "copy_header: src is NULL");
    qrv_assert(!has_type_part(src->common.type) || src->hd.sd != nullptr,
               "copy_header: missing type part");
    header *h = alloc_zeroed<header>(1, "copy_header: calloc failed");
    h->common = src->common;
    // After this assignment h shares all pointers with src. The steps below must replace or clear
    // each owned one before h is released.
    h->variable = src->variable;
    h->common.obx = obx_from_env();

    // Derived flags and source lists are taken over from headers newer than version 1.34. At 1.34
    // or below, old_version returns 1 and the copy gets zero flags.
    copy_type_part(h, src, old_version(src->common.hdvers, "1.34") == 0);
    if (src->common.type == FT_FEA)
        h->hd.fea->field_order = 0;

    varsize &v = h->variable;
    for (int i = 0; i < 10; ++i) {
        v.source[i] = nullptr;
        v.srchead[i] = nullptr;
    }
    v.nnames = v.nheads = 0;
    std::memset(h->common.prog, 0, sizeof h->common.prog);
    std::memset(h->common.vers, 0, sizeof h->common.vers);
    std::memset(h->common.date, 0, sizeof h->common.date);
    std::memset(h->common.progdate, 0, sizeof h->common.progdate);
    v.comment = nullptr;

    v.refer = dup_text(src->variable.refer);
    v.typtxt = dup_text(src->variable.typtxt);
    v.current_path = dup_text(src->variable.current_path);
    // A copy, not the same pointer, because free_header releases the reference header along with
    // its owner.
    v.refhd = copy_refhd(src);

    for (gen_hd *&b : v.gentab)
        b = nullptr;
    v.ngen = 0;
    copy_genhd_if(h, src, copied_by_copy_header);

    // The copy carries the current version regardless of that of src. This comes after the
    // old_version test, which needs the original text.
    std::memset(h->common.hdvers, 0, sizeof h->common.hdvers);
    std::strcpy(h->common.hdvers, "1.97");
    return h;
}

// On return hd owns srchd, unless it was duplicated, and free_header on hd releases it. A null
// srchd records the name alone, so nnames can run ahead of nheads.
void add_source_file(header *hd, const char *name, header *srchd)
{
    qrv_assert(hd != nullptr, "add_source_file: hd is NULL");
    varsize &v = hd->variable;
    // There are ten slots of each kind. When either array is full, the source is dropped with a
    // warning and srchd stays with the caller.
    if (v.nheads > 9 || v.nnames > 9) {
        std::fprintf(stderr, "add_source_file: warning: too many source files\n");
        return;
    }
    // The foreign header is taken from a source just while hd has no nonzero length of its own, so
    // the first source that offers one wins. Length and pointer item are copied together.
    if (srchd && get_genhd_val("foreign_hd_length", hd, 0.0) == 0.0) {
        double len = get_genhd_val("foreign_hd_length", srchd, 0.0);
        if (zq::saturate_i32(len) > 0 && genhd_type("foreign_hd_ptr", nullptr, srchd) != UNDEF &&
            get_genhd_val("foreign_hd_ptr", srchd, 0.0) != 0.0) {
            copy_genhd(hd, srchd, "foreign_hd_length");
            copy_genhd(hd, srchd, "foreign_hd_ptr");
        }
    }
    v.source[v.nnames++] = dup_text(name ? name : "NONE");
    if (srchd) {
        // A header that hd already owns, or hd itself, or one that owns hd,
        // is recorded as a duplicate: adopting it would free it twice or
        // make the ownership a cycle.
        if (srchd == hd || reaches(hd, srchd) || reaches(srchd, hd)) {
            // Starts empty, so the whole source is duplicated, apart from links back to its own
            // ancestors. The original keeps its present owner.
            std::unordered_set<const header *> active;
            srchd = dup_header(srchd, active);
        }
        v.srchead[v.nheads++] = srchd;
    }
}

void add_comment(header *hd, const char *text)
{
    qrv_assert(hd != nullptr, "add_comment: hd NULL");
    if (!text)
        return;
    // A reference to the header's pointer, so the assignments below update the header directly.
    char *&c = hd->variable.comment;
    size_t old_len = c ? std::strlen(c) : 0;
    size_t add_len = std::strlen(text);
    // A text is added whole or not at all. With 23990 characters present, 9 more fit, while 10
    // would make 24000 and are refused.
    if (old_len + add_len > MAX_COMMENT) {
        std::fprintf(stderr, "add_comment: comment field at max length (%d) ", static_cast<int>(MAX_COMMENT));
        std::fprintf(stderr, "comment not added.\n");
        return;
    }
    if (!c) {
        c = savestring(text);
        qrv_assert(c != nullptr, "add_comment: malloc failed");
        return;
    }
    // One extra byte holds the NUL, which the copy below brings along from text.
    char *grown = static_cast<char *>(std::realloc(c, old_len + add_len + 1));
    qrv_assert(grown != nullptr, "add_comment: realloc failed");
    std::memcpy(grown + old_len, text, add_len + 1);
    c = grown;
}

zfunc *new_zfunc(int nsiz, int dsiz, const float *zeros, const float *poles)
{
    zfunc *z = static_cast<zfunc *>(std::calloc(1, sizeof(zfunc)));
    qrv_assert(z != nullptr, "new_zfunc: malloc failed");
    z->nsiz = static_cast<int16_t>(nsiz);
    z->dsiz = static_cast<int16_t>(dsiz);
    // Works from the narrowed sizes stored in z, so the arrays agree with the counts that later
    // readers use. A positive size with a null source gives an array of zeros, and a size of zero
    // or less gives null.
    auto take = [](int n, const float *src) -> float * {
        if (n <= 0)
            return nullptr;
        float *p = static_cast<float *>(std::calloc(static_cast<size_t>(n), sizeof(float)));
        qrv_assert(p != nullptr, "new_zfunc: malloc failed");
        if (src)
            std::memcpy(p, src, static_cast<size_t>(n) * sizeof(float));
        return p;
    };
    z->zeros = take(z->nsiz, zeros);
    z->poles = take(z->dsiz, poles);
    return z;
}

zfunc *copy_zfunc(const zfunc *z)
{
    return z ? new_zfunc(z->nsiz, z->dsiz, z->zeros, z->poles) : nullptr;
}

void free_zfunc(zfunc *z)
{
    if (!z)
        return;
    std::free(z->zeros);
    std::free(z->poles);
    std::free(z);
}

// Just records the message; the caller decides whether to go on. Text beyond the buffer is cut
// off, and a level of 1 or more marks an embedded header.
void badhead(int level, const char *text)
{
    std::snprintf(head_errtxt, sizeof head_errtxt, "read_header: %s%s\n", text ? text : "",
                  level >= 1 ? " in included header" : "");
    if (ZunaDebug)
        std::fputs(head_errtxt, stderr);
}

void free_header(header *hd)
{
    debug_from_env();
    if (!hd)
        return;
    zuna::header_changed();
    // The list is complete before the first release, so the walk does not read freed headers, and
    // shared ones are freed once.
    for (header *h : reachable(hd)) {
        // Runs first because it is handed the header, which free_own_parts then frees.
        kaveril_release(h);
        free_own_parts(h);
    }
}

// The list must end in a null pointer, and both the strings and the array must come from malloc or
// its relatives.
void free_strlist(char **list)
{
    if (!list)
        return;
    for (char **p = list; *p; ++p)
        std::free(*p);
    std::free(list);
}

int16_t *copy_shorts(const int16_t *src, int32_t n) { return copy_array(src, n); }
int32_t *copy_longs(const int32_t *src, int32_t n) { return copy_array(src, n); }
float *copy_floats(const float *src, int32_t n) { return copy_array(src, n); }

// Compares the versions as decimal numbers, with equality counting as old: "1.34" against "1.34"
// gives 1 and "1.97" gives 0. By the same rule "1.5" is newer than "1.34".
int old_version(const char *hdvers, const char *v)
{
    return std::atof(hdvers ? hdvers : "") <= std::atof(v ? v : "") ? 1 : 0;
}

// Affects the next header written, not the later ones.
void inhibit_hdr_date() { update_date = 0; }

// Stores 0 or 1, so callers of get_old_sphere_flag may compare with 1.
void set_old_sphere_flag(int flag) { old_sphere_flag = flag ? 1 : 0; }

int get_old_sphere_flag() { return old_sphere_flag; }
