// Type codes and the code-name tables. The table texts are file vocabulary:
// they are written into CODED items, so they must not change.
#include "zuna/types.h"

#include "base/qrv_assert.h"

namespace {

// Maps type codes to element sizes and converts between codes and their names. The size table and
// the name tables are indexed directly by code, so the order of their entries has to agree with
// the constants in types.h. The searches go from name to code by walking a table to its null end,
// and idx_ok tells whether a code may be used as an index before a caller does so. A size of 0
// marks a code that has no element size, which typesiz treats as fatal.
constexpr int type_sizes[16] = {0, 8, 4, 4, 2, 1, 0, 2, 1, 1, 1, 16, 8, 8, 4, 2};

int upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

bool equal_nocase(const char *a, const char *b)
{
    for (; *a && *b; ++a, ++b)
        if (upper(static_cast<unsigned char>(*a)) != upper(static_cast<unsigned char>(*b)))
            return false;
    // The loop also stops when one string ends, so this is true only if both ended together; LONG
    // does not match LONG_CPLX.
    return *a == *b;
}

} // namespace

int typesiz(int type)
{
    // The bounds are tested before the table is read. Code 0 (NONE) and code 6 (UNDEF) are within
    // bounds but have size 0, so they fail too.
    if (type < 0 || type > 15 || type_sizes[type] == 0)
        qrv_assert_fail("typesiz: unrecognized type code");
    return type_sizes[type];
}

// Relies on the complex codes being consecutive, 11 to 15.
int is_type_complex(int type) { return type >= DOUBLE_CPLX && type <= BYTE_CPLX; }

int is_type_numeric(int type)
{
    switch (type) {
    case DOUBLE: case FLOAT: case LONG: case SHORT: case BYTE:
    case DOUBLE_CPLX: case FLOAT_CPLX: case LONG_CPLX: case SHORT_CPLX: case BYTE_CPLX:
        return 1;
    default:
        return 0;
    }
}

int lin_search(const char *const *table, const char *word)
{
    qrv_assert(table != nullptr, "lin_search: table is NULL");
    qrv_assert(word != nullptr, "lin_search: word is NULL");
    // Case is ignored for ASCII letters, so "short" finds SHORT and gives 4. With duplicate names
    // the lowest index wins.
    for (int i = 0; table[i]; ++i)
        if (equal_nocase(table[i], word))
            return i;
    return -1;
}

int lin_search2(const char *const *table, const char *word)
{
    qrv_assert(table != nullptr, "lin_search2: table is NULL");
    qrv_assert(word != nullptr, "lin_search2: word is NULL");
    for (int i = 0; table[i]; ++i) {
        const char *a = table[i], *b = word;
        while (*a && *a == *b)
            ++a, ++b;
        // The walk stopped at the first difference or at the end of the table entry. The two
        // characters are equal here only when both strings ended, so a prefix is no match. Unlike
        // lin_search, case counts.
        if (*a == *b)
            return i;
    }
    return -1;
}

int idx_ok(int code, const char *const *table)
{
    if (code < 0 || !table)
        return 0;
    // The table carries no length, so it is walked from the start: reading table[code] directly
    // could go past the terminator. For synt_methods, codes 0 and 1 pass, while 2 meets the null
    // and gives 0.
    for (int i = 0; i <= code; ++i)
        if (!table[i])
            return 0;
    return 1;
}

const char *type_codes[] = {
    "NONE", "DOUBLE", "FLOAT", "LONG", "SHORT", "CHAR", "UNDEF", "CODED", "BYTE",
    "EFILE", "AFILE", "DOUBLE_CPLX", "FLOAT_CPLX", "LONG_CPLX", "SHORT_CPLX", "BYTE_CPLX",
    nullptr};

// The slots between NONE and FT_SPEC keep the later names at their codes, from FT_SPEC at 5 to
// FT_FEA at 13.
const char *file_type[] = {
    "NONE", "", "", "", "", "FT_SPEC", "FT_SPECT_DB", "FT_ANA", "FT_PIT", "FT_SD",
    "FT_ROS", "FT_FILT", "FT_SCBK", "FT_FEA", nullptr};

const char *fea_file_type[] = {
    "NONE", "FEA_VQ", "FEA_ANA", "FEA_STAT", "FEA_QHIST", "FEA_DST", "FEA_2KB",
    "FEA_SPEC", "FEA_SD", "FEA_FILT", nullptr};

const char *machine_codes[] = {
    "Invalid", "Concurrent", "Sun3", "Convex", "Sun4", "HP300", "Sun386i", "DS3100",
    "Mac2", "SGI", "HP800", "DEC_Vax", "DG_Aviion", "Apollo_68K", "Apollo_10000",
    "HP400", "Cray", "Sony_RISC", "Sony_68K", "Stardent_3000", "IBM_RS6000", "HP700",
    "Alpha", "Solaris86", "Linux", nullptr};

const char *spfmt_names[] = {
    "NONE", "SYM_CTR", "SYM_EDGE", "ASYM_CTR", "ASYM_EDGE", "ARB_VAR", "ARB_FIXED", nullptr};

const char *sptyp_names[] = {"NONE", "PWR", "DB", "REAL", "CPLX", nullptr};

const char *spfrm_names[] = {"NONE", "FIXED", "VARIABLE", nullptr};

const char *equip_codes[] = {
    "NONE", "EF12M", "AD12F", "DSC", "LPA11", "AD12FA", "AD12", "AD16M", "LOCALad1",
    "LOCALad2", "RTI-732", nullptr};

const char *quant_methods[] = {
    "NONE", "LPC10", "MULAW", "LPC10PA", "LPC10PB", "ROSA", "AVGROSA", "ROSPA", "ROSPB",
    "ROSPWRA", "ROSPWRB", "ROSB", "JND", "LPC10PC", "ROS1", "ROS1B", "ROS2", "ROS1C",
    "ROS1D", "ROS1E", "ROS2B", "ROS2C", "VQ", "SPAREqm1", "SPAREqm2", "SPAREqm3", nullptr};

const char *synt_methods[] = {"NONE", "PSYNCH", nullptr};
const char *excit_methods[] = {"NONE", "WHITE", "IMPULSE", nullptr};
const char *synt_inter_methods[] = {"NONE", "PULSE", "SAMPLE", nullptr};
const char *synt_ref_methods[] = {"NONE", "ANA", "SINX", nullptr};
const char *synt_pwr_codes[] = {"NONE", "RAWPULSE", "LPCPULSE", nullptr};
const char *win_type_codes[] = {"NONE", "HAMMING", nullptr};
const char *coh_est_methods[] = {"NONE", "STR2_COH", "AUTO_COH", nullptr};

const char *spec_ana_methods[] = {
    "NONE", "AUTO_SAM", "BURG_SAM", "COV_SAM", "MBURG_SAM", "STRCOV_SAM", "VBURG_SAM", nullptr};

const char *pitch_methods[] = {"NONE", "C_PDM", nullptr};
const char *coh_data_codes[] = {"NONE", "RAW", "RESIDUAL", "BOTH", nullptr};
const char *frame_methods[] = {"FM_NONE", "FM_FIXED", "FM_VARIABLE", nullptr};

// Entry 3 is spelled ASYM_CEN here but ASYM_CTR in spfmt_names, so the two tables cannot stand in
// for each other in a search.
const char *freq_format_codes[] = {
    "NONE", "SYM_CTR", "SYM_EDGE", "ASYM_CEN", "ASYM_EDGE", "ARB_VAR", "ARB_FIXED", nullptr};

const char *spec_type_codes[] = {"NONE", "ST_PWR", "ST_DB", "ST_REAL", "ST_CPLX", nullptr};
const char *spec_an_methods[] = {"NONE", nullptr};
const char *post_proc_codes[] = {"NONE", nullptr};
const char *ros_tf_method[] = {"NONE", "HAM1", nullptr};
const char *filt_func_spec[] = {"NONE", "BAND", "POINT", "IIR", nullptr};
const char *scbk_distortion[] = {"NONE", "SQUARED_ERROR", nullptr};

const char *scbk_codebook_type[] = {
    "NONE", "RC_CBK", "RC_UNVD_CBK", "RC_VCD_CBK", "PP_CBK", "PD_CBK", "FL_CBK", "EP_CBK",
    "PPR_CBK", "PDD_CBK", "LAR_VCD_CBK", "LAR_UNVCD_CBK", "LAR_CBK", nullptr};

const char *filt_type[] = {
    "NONE", "FILT_LP", "FILT_HP", "FILT_BP", "FILT_BS", "FILT_ARB", nullptr};

const char *filt_method[] = {
    "NONE", "PZ_PLACE", "PARKS_MC", "WMSE", "BUTTERWORTH", "BESSEL", "CHEBYSHEV1",
    "CHEBYSHEV2", "ELLIPTICAL", nullptr};
