// Kaveril format library: the data model of typed field specifications, the
// OBX value codec, the binary (OBX and native) and ASCII field-list, record
// and samples readers and writers, and the file layout (preamble, header,
// dispatch by encoding). Self-contained: depends on no other library.
//
// The code and element-type names below clash with other libraries of the
// system (DOUBLE, SHORT, LONG ... of the header library; Bool of Xlib), so
// they live in namespace kaveril; every function and record keeps its plain
// name at global scope.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace kaveril {

// In-memory element types: a long is 32 bits wide everywhere.
typedef uint32_t Ulong;
typedef uint16_t Ushort;
typedef int8_t Schar;
typedef uint8_t Uchar;
typedef Uchar Bool;
typedef Ushort Wchar;

struct DoubleComplex { double real, imag; };
struct FloatComplex { float real, imag; };
struct LongComplex { int32_t real, imag; };
struct ShortComplex { int16_t real, imag; };
struct ScharComplex { Schar real, imag; };

// Type of a field or of an Array item.
enum FieldType : short {
    NO_TYPE = 1,
    ARRAY = 2,
    DOUBLE = 3,
    FLOAT = 4,
    LONG = 5,
    ULONG = 6,
    SHORT = 7,
    USHORT = 8,
    SCHAR = 9,
    UCHAR = 10,
    BOOL = 11,
    DOUBLE_COMPLEX = 12,
    FLOAT_COMPLEX = 13,
    LONG_COMPLEX = 14,
    SHORT_COMPLEX = 15,
    SCHAR_COMPLEX = 16,
    CHAR = 17,
    WCHAR = 18,
};

// Where a field's value lives.
enum Occurrence : short {
    GLOBAL = 1,
    REQUIRED = 2,
    OPTIONAL = 3,
    VIRTUAL = 4,
    INCLUDED = 5,
};

// Encoding of a file's field list and records; 0 names none of them.
enum ArchCode : int {
    OBX1 = 1,
    OBX2 = 2,
    NATIVE = 3,
    ASCII = 4,
};

// Order of the fields inside a record (value of the GLOBAL "fieldOrder").
enum FieldOrdering : int {
    TYPE_ORDER = 0,
    FIELD_ORDER = 1,
};

} // namespace kaveril

struct FieldSpec;

// NULL-terminated array of spec pointers; a NULL list is an empty list.
// A field list owns its specs; a record-field array (from FieldOrder or
// TypeOrder) only points at specs that a field list owns.
typedef FieldSpec **FieldList;

struct FieldSpec {
    short type;             // FieldType
    short rank;             // 0 for a single value
    int32_t *dim;           // rank dimensions, or NULL
    short occurrence;       // Occurrence
    char *name;             // one component, no dots
    FieldList subfields;    // nested fields, or NULL
    char *units;            // or NULL
    double scale;           // 1.0 by default
    double offset;          // 0.0 by default
    char **axis_names;      // rank entries (each may be NULL), or NULL
    void *data;             // FieldLength elements in memory form, or NULL
    kaveril::Bool present;  // OPTIONAL field: value in the current record
    char *fullname;         // dotted path, set by FieldOrder and TypeOrder
};

// One element of ARRAY-typed data.
struct Array {
    short type;             // FieldType of the items
    short rank;
    int32_t *dim;           // rank dimensions, NULL for rank 0
    void *data;             // LongProd(rank, dim) items, NULL for none
};

// Annotation state of the ASCII writers, supplied by their caller.
struct Annot {
    int position;
    int indent;
    int width;
    int32_t recnum;
};

// ---- Message channel ---------------------------------------------------
// A failure is reported as "Function: problem." through DebugMsgFunc when it
// is set and DebugMsgLevel reaches the message's level.
extern int DebugMsgLevel;
extern void (*DebugMsgFunc)(const char *message);
// The library's sink: the message and a newline on standard error.
void DebugPrint(const char *message);

// Name of this build's native binary layout (a native file's architecture line).
extern const char *KaverilArch;

// ---- Element types -----------------------------------------------------
int ValidType(int type);
const char *TypeName(int type);
int TypeCode(const char *name);
int InternTypeSize(int type);

// ---- Small helpers -----------------------------------------------------
char *StrDup(const char *text);
int32_t LongProd(int n, const int32_t *values);

// ---- Specs and lists ---------------------------------------------------
FieldSpec *NewFieldSpec(int type, int rank);
void FreeFieldSpec(FieldSpec *spec);
void FreeFieldList(FieldList list);
void FreeAxisNames(char **names, int n);
int32_t FieldLength(const FieldSpec *spec);
int FieldListLength(const FieldSpec *const *list);
int AddField(FieldList *list, FieldSpec *spec);
int AddSubfield(FieldSpec *spec, FieldSpec *sub);
FieldSpec *FindField(FieldList list, const char *path);
FieldList FieldOrder(FieldList list);
FieldList TypeOrder(FieldList list);
int GetFieldOrdering(FieldList list, int *ordering);
int SetFieldOrdering(FieldList *list, int ordering);

// ---- OBX value codec ---------------------------------------------------
// Move count elements between data and the stream; the result is the number
// of elements moved whole. variant is OBX1 or OBX2.
int32_t ObxRead(void *data, int type, int32_t count, FILE *file, int variant);
int32_t ObxWrite(const void *data, int type, int32_t count, FILE *file, int variant);

int32_t ObxReadDouble(double *data, int32_t count, FILE *file);
int32_t ObxReadFloat(float *data, int32_t count, FILE *file);
int32_t ObxReadLong(int32_t *data, int32_t count, FILE *file, int variant);
int32_t ObxReadUlong(kaveril::Ulong *data, int32_t count, FILE *file, int variant);
int32_t ObxReadShort(int16_t *data, int32_t count, FILE *file);
int32_t ObxReadUshort(kaveril::Ushort *data, int32_t count, FILE *file);
int32_t ObxReadSchar(kaveril::Schar *data, int32_t count, FILE *file);
int32_t ObxReadUchar(kaveril::Uchar *data, int32_t count, FILE *file);
int32_t ObxReadBool(kaveril::Bool *data, int32_t count, FILE *file);
int32_t ObxReadChar(char *data, int32_t count, FILE *file);
int32_t ObxReadWchar(kaveril::Wchar *data, int32_t count, FILE *file);
int32_t ObxReadDoubleComplex(kaveril::DoubleComplex *data, int32_t count, FILE *file);
int32_t ObxReadFloatComplex(kaveril::FloatComplex *data, int32_t count, FILE *file);
int32_t ObxReadLongComplex(kaveril::LongComplex *data, int32_t count, FILE *file, int variant);
int32_t ObxReadShortComplex(kaveril::ShortComplex *data, int32_t count, FILE *file);
int32_t ObxReadScharComplex(kaveril::ScharComplex *data, int32_t count, FILE *file);
int32_t ObxReadArray(Array *data, int32_t count, FILE *file, int variant);

int32_t ObxWriteDouble(const double *data, int32_t count, FILE *file);
int32_t ObxWriteFloat(const float *data, int32_t count, FILE *file);
int32_t ObxWriteLong(const int32_t *data, int32_t count, FILE *file, int variant);
int32_t ObxWriteUlong(const kaveril::Ulong *data, int32_t count, FILE *file, int variant);
int32_t ObxWriteShort(const int16_t *data, int32_t count, FILE *file);
int32_t ObxWriteUshort(const kaveril::Ushort *data, int32_t count, FILE *file);
int32_t ObxWriteSchar(const kaveril::Schar *data, int32_t count, FILE *file);
int32_t ObxWriteUchar(const kaveril::Uchar *data, int32_t count, FILE *file);
int32_t ObxWriteBool(const kaveril::Bool *data, int32_t count, FILE *file);
int32_t ObxWriteChar(const char *data, int32_t count, FILE *file);
int32_t ObxWriteWchar(const kaveril::Wchar *data, int32_t count, FILE *file);
int32_t ObxWriteDoubleComplex(const kaveril::DoubleComplex *data, int32_t count, FILE *file);
int32_t ObxWriteFloatComplex(const kaveril::FloatComplex *data, int32_t count, FILE *file);
int32_t ObxWriteLongComplex(const kaveril::LongComplex *data, int32_t count, FILE *file,
                            int variant);
int32_t ObxWriteShortComplex(const kaveril::ShortComplex *data, int32_t count, FILE *file);
int32_t ObxWriteScharComplex(const kaveril::ScharComplex *data, int32_t count, FILE *file);
int32_t ObxWriteArray(const Array *data, int32_t count, FILE *file, int variant);

// ---- OBX field lists, records and samples --------------------------------
// fields is a record-field array from FieldOrder or TypeOrder.
int32_t ObxTypeSize(int type, int variant);
int32_t ObxRecordSize(FieldList list, int variant);
int ReadObxFieldList(FieldList *listp, FILE *file, int variant);
int ReadObxRecord(FieldList fields, FILE *file, int variant);
int32_t ReadObxSamples(void *data, int32_t nrec, FieldList fields, FILE *file, int variant);
int WriteObxFieldList(FieldList list, FILE *file, int variant);
int WriteObxRecord(FieldList fields, FILE *file, int variant);
int32_t WriteObxSamples(const void *data, int32_t nrec, FieldList fields, FILE *file,
                        int variant);

// ---- Native field lists, records and samples -----------------------------
int32_t NativeTypeSize(int type);
int32_t NativeRecordSize(FieldList list);
int ReadNativeFieldList(FieldList *listp, FILE *file);
int ReadNativeRecord(FieldList fields, FILE *file);
int32_t ReadNativeSamples(void *data, int32_t nrec, FieldList fields, FILE *file);
int WriteNativeFieldList(FieldList list, FILE *file);
int WriteNativeRecord(FieldList fields, FILE *file);
int32_t WriteNativeSamples(const void *data, int32_t nrec, FieldList fields, FILE *file);

// ---- ASCII field lists, records and samples -----------------------------
// annot chooses the annotated form of the writers; NULL writes plain text.
int ReadAsciiFieldList(FieldList *listp, FILE *file);
int ReadAsciiRecord(FieldList fields, FILE *file);
int32_t ReadAsciiSamples(void *data, int32_t nrec, FieldList fields, FILE *file);
int WriteAsciiFieldList(FieldList list, FILE *file, Annot *annot);
int WriteAsciiRecord(FieldList fields, FILE *file, Annot *annot);
int32_t WriteAsciiSamples(const void *data, int32_t nrec, FieldList fields, FILE *file,
                          Annot *annot);

// ---- File layout: preamble, header and dispatch by architecture code ------
// The six preamble lines from bytes already in memory (at least 48 of them),
// by the same rules as ReadPreamble; 1 when all are well formed.
int ParsePreamble(const char *bytes, size_t size, char **version, char **architecture,
                  int32_t *preamble_size, int32_t *header_size, int32_t *record_size);
// The ArchCode an architecture line names: KaverilArch, "OBX1", "OBX2",
// "ASCII"; 0 for any other text.
int ArchitectureCode(const char *architecture);

int ReadPreamble(char **version, char **architecture, int32_t *preamble_size,
                 int32_t *header_size, int32_t *record_size, FILE *file);
FieldList ReadHeader(char **version, int *arch, int32_t *preamble_size, int32_t *header_size,
                     int32_t *record_size, FILE *file);
int ReadFieldList(FieldList *listp, int arch, FILE *file);
FieldList OpenIn(const char *path, char **version, int *arch, int32_t *preamble_size,
                 int32_t *header_size, int32_t *record_size, FILE **file);
int WritePreamble(const char *architecture, int32_t field_list_size, int32_t record_size,
                  FILE *file);
int WriteFieldList(FieldList list, int arch, FILE *file, Annot *annot);
int WriteHeader(FieldList list, int arch, FILE *file, Annot *annot);
int OpenOut(const char *path, FieldList list, int arch, FILE **file, Annot *annot);

int32_t ExternTypeSize(int type, int arch);
int32_t RecordSize(FieldList list, int arch);
int ReadRecord(FieldList fields, int arch, FILE *file);
int WriteRecord(FieldList fields, int arch, FILE *file, Annot *annot);
int32_t ReadSamples(void *buffer, int32_t nrec, FieldList fields, int arch, FILE *file);
int32_t WriteSamples(const void *buffer, int32_t nrec, FieldList fields, int arch, FILE *file,
                     Annot *annot);
void *AllocSamples(int32_t nrec, FieldList fields);
