// The accessor families of the message classes, as macros: one line each, forwarding to CUniTrans
// with the field's item code, so that every named accessor of both protocols has the same shape.
//
// Rules callers rely on: a message class header includes this right before its class and #undefs
// the five macros at its end, so the names never reach the code that includes the class. There is
// deliberately no include guard: each class header defines them anew.
//
// Expanded inside a class derived from CUniTrans; TRANS_BINARY_FIELD also expects the class's
// AddBinary(code, bytes, count) and ReadBinary(code, count).
#define TRANS_STRING_FIELD(X, code) \
    void Add##X(const char *text) { AddString(code, text); } \
    const char *String##X() const { return GetString(code); }
#define TRANS_UINT_FIELD(X, code) \
    void Add##X(unsigned value) { AddUINT(code, value); } \
    unsigned UInt##X() const { return GetUINT(code); }
#define TRANS_STRING_ARRAY_FIELD(X, code) \
    void Add##X(const CTransStringArray &lines) { AddStringArray(code, lines); } \
    const CTransStringArray &StringArray##X() const { return GetStringArray(code); }
#define TRANS_UINT_ARRAY_FIELD(X, code) \
    void Add##X(const CTransUINTArray &values) { AddUINTArray(code, values); } \
    const CTransUINTArray &UIntArray##X() const { return GetUINTArray(code); }
#define TRANS_BINARY_FIELD(X, code) \
    void AddBinary##X(const unsigned char *bytes, int count) { AddBinary(code, bytes, count); } \
    std::unique_ptr<unsigned char[]> GetBinary##X(int &count) { return ReadBinary(code, count); } \
    unsigned Carried##X() const { return BinaryFieldCarried(*this, code); }
