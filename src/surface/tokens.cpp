// Python surface of TokenType and TokenInfo.
#include "surface/classes.hpp"

namespace talvorin::binding {

using types::FileSet;
using types::TokenInfo;
using types::TokenType;

namespace {

// ---- TokenType ----------------------------------------------------------------

PyObject* token_type_repr(PyObject* self) {
    // The text is "TokenType." plus kind_name, for example TokenType.UTF16LE; kind_name maps a
    // value outside the three kinds to ASCII.
    return guard([&] {
        std::string r = "TokenType.";
        r += types::kind_name(as_obj<TokenType>(self)->value);
        return PyUnicode_FromString(r.c_str());
    });
}

// Only == and != between two TokenType objects are answered, by comparing the stored value; any
// other operator or operand returns NotImplemented, so Python falls back to identity for == and
// raises TypeError for ordering.
PyObject* token_type_richcompare(PyObject* a, PyObject* b, int op) {
    if ((op != Py_EQ && op != Py_NE) || !is_instance<TokenType>(a) || !is_instance<TokenType>(b))
        Py_RETURN_NOTIMPLEMENTED;
    bool eq = as_obj<TokenType>(a)->value == as_obj<TokenType>(b)->value;
    return PyBool_FromLong(op == Py_EQ ? eq : !eq);
}

PyObject* token_type_int(PyObject* self) {
    // int() yields the enum's underlying value cast to long.
    return PyLong_FromLong(static_cast<long>(as_obj<TokenType>(self)->value));
}

// The hash slot is PyObject_HashNotImplemented, so TokenType values cannot be hashed or used as
// dict keys or set members, even though they compare by value.
PyTypeObject* build_token_type() {
    PyTypeObject* tp = ClassBuilder<TokenType>("TokenType")
                           .slot(Py_tp_repr, reinterpret_cast<void*>(&token_type_repr))
                           .slot(Py_tp_richcompare, reinterpret_cast<void*>(&token_type_richcompare))
                           .slot(Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented))
                           .slot(Py_nb_int, reinterpret_cast<void*>(&token_type_int))
                           .build();
    return tp;
}

// Class attributes are made once the class exists, so that TokenType.ASCII is
// always the same object.
bool add_token_type_members(PyTypeObject* tp) {
    const std::pair<const char*, TokenType> members[] = {
        {"ASCII", TokenType::ASCII}, {"UTF16LE", TokenType::UTF16LE}, {"BINARY", TokenType::BINARY}};
    for (auto& [name, value] : members) {
        PyObject* o = tp->tp_alloc(tp, 0);
        if (!o) return false;
        as_obj<TokenType>(o)->value = value;
        int rc = PyObject_SetAttrString(reinterpret_cast<PyObject*>(tp), name, o);
        // The class attribute holds its own reference, so the allocation's reference is dropped
        // whether or not the set succeeded.
        Py_DECREF(o);
        if (rc < 0) return false;
    }
    return true;
}

// ---- TokenInfo ------------------------------------------------------------------

Result<TokenInfo> new_token(std::string reprz, uint64_t count, TokenType typ, FileSet files,
                            std::optional<std::vector<std::string>> notes) {
    // TokenInfo::create rejects an empty reprz with a ValueError and starts the token with
    // fullword set; a missing notes argument leaves notes empty.
    return TokenInfo::create(std::move(reprz), count, typ, std::move(files), std::move(notes));
}

// A plain substring test on reprz: a token "kernel32.dll" contains a token "kernel32", not the
// reverse; kind and files are not compared.
bool token_contains(Shared<TokenInfo>& self, Shared<TokenInfo>& right) { return types::contains(*self, *right); }

// For i=3, not a super string and no comments, an ASCII token "abc" with fullword set gives
// \t\t$s3 = "abc" ascii fullword plus a trailing space; is_super_string turns $s into $x.
std::string token_generate_string_repr(Shared<TokenInfo>& self, uint64_t i, bool is_super_string, bool comments) {
    return types::generate_string_repr(*self, i, is_super_string, comments);
}

// merge takes value's text, kind and fullword, while merge_existed keeps self's and ORs fullword
// and also_wide; both add counts, union files, append notes and keep the higher score.
void token_merge(Exclusive<TokenInfo>& self, Shared<TokenInfo>& value) { types::merge(*self, *value); }
void token_merge_existed(Exclusive<TokenInfo>& self, Shared<TokenInfo>& value) { types::merge_existed(*self, *value); }
// FileSet::insert keeps names sorted and ignores one already present, whereas add_note appends
// even a repeated note.
void token_add_file(Exclusive<TokenInfo>& self, std::string value) { self->files.insert(std::move(value)); }
void token_add_note(Exclusive<TokenInfo>& self, std::string value) { self->notes.push_back(std::move(value)); }

PyTypeObject* build_token_info() {
    return ClassBuilder<TokenInfo>("TokenInfo")
        .init<&new_token, "TokenInfo(reprz, count, typ, files, notes)\n--\n\n">()
        .field<&TokenInfo::reprz>("reprz")
        .field<&TokenInfo::count>("count")
        .field<&TokenInfo::typ>("typ")
        .field<&TokenInfo::files>("files")
        .field<&TokenInfo::notes>("notes")
        .field<&TokenInfo::score>("score")
        .field<&TokenInfo::fullword>("fullword")
        .field<&TokenInfo::b64>("b64")
        .field<&TokenInfo::hexed>("hexed")
        .field<&TokenInfo::reversed>("reversed")
        .field<&TokenInfo::from_pestudio>("from_pestudio")
        .field<&TokenInfo::also_wide>("also_wide")
        .field<&TokenInfo::good_string>("good_string")
        .method<&token_contains, "contains($self, right)\n--\n\n">()
        .method<&token_generate_string_repr, "generate_string_repr($self, i, is_super_string, comments)\n--\n\n">()
        .method<&token_merge, "merge($self, value)\n--\n\n">()
        .method<&token_merge_existed, "merge_existed($self, value)\n--\n\n">()
        .method<&token_add_file, "add_file($self, value)\n--\n\n">()
        .method<&token_add_note, "add_note($self, value)\n--\n\n">()
        .str<&types::summary>()
        .build();
}

}  // namespace

template <>
PyTypeObject* type_object<TokenType>() {
    // The three members are attached only after the class exists; if that fails the new type is
    // released and null returned, which makes init_body fail the import.
    return cached_type<TokenType>([]() -> PyTypeObject* {
        PyTypeObject* tp = build_token_type();
        if (tp && !add_token_type_members(tp)) {
            Py_DECREF(tp);
            return nullptr;
        }
        return tp;
    });
}

template <>
PyTypeObject* type_object<TokenInfo>() {
    return cached_type<TokenInfo>(&build_token_info);
}

}  // namespace talvorin::binding
