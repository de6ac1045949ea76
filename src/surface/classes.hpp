// The records bound as Python classes. Each surface file defines the
// type_object specialisation of its record; this header makes them known to
// every converter.
#pragma once

#include "binding/class.hpp"
#include "config/config.hpp"
#include "processing/files/processor.hpp"
#include "processing/files/results.hpp"
#include "lib/analysis.hpp"
#include "scoring/eval/combinations.hpp"
#include "scoring/eval/scoring_engine.hpp"
#include "types/file_info/file_info.hpp"
#include "types/tokens/token_info.hpp"

#define TALVORIN_BIND(T)                              \
    template <>                                       \
    struct is_bound<T> : std::true_type {};           \
    template <>                                       \
    PyTypeObject* type_object<T>();

namespace talvorin::binding {

TALVORIN_BIND(types::TokenType)
TALVORIN_BIND(types::TokenInfo)
TALVORIN_BIND(config::Config)
TALVORIN_BIND(types::FileInfo)
TALVORIN_BIND(processing::ProcessingResults)
TALVORIN_BIND(processing::files::FileProcessor)
TALVORIN_BIND(scoring::eval::ScoringEngine)
TALVORIN_BIND(scoring::eval::Combination)
TALVORIN_BIND(lib::AnalysisResults)

// Sets of str, both ways. A set stages as the tuple of its items (its
// __iter__ may be Python code).
template <>
struct Caster<types::FileSet> {
    static bool stage(PyObject* o, Ref& s) noexcept {
        if (!PyAnySet_Check(o)) return fail_conversion(o, "set");
        Ref items = Ref::steal(PySequence_Tuple(o));
        if (!items) return false;
        return stage_items(std::move(items), s, [](PyObject* item, Ref& one) noexcept { return stage_text(item, one); });
    }
    static void build(PyObject* s, types::FileSet& out) {
        types::FileSet set;
        for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(s); i < n; ++i)
            set.insert(std::string(staged_text(PyTuple_GET_ITEM(s, i))));
        out = std::move(set);
    }
    static PyObject* cast(const types::FileSet& s) noexcept {
        Ref set = Ref::steal(PySet_New(nullptr));
        if (!set) return nullptr;
        for (auto& n : s) {
            Ref str = Ref::steal(Caster<std::string>::cast(*n));
            if (!str || PySet_Add(set.get(), str.get()) < 0) return nullptr;
        }
        return set.release();
    }
};

}  // namespace talvorin::binding

namespace talvorin::surface {

// Each registered class, in registration order, is added to the module by name.
struct ClassEntry {
    const char* name;
    PyTypeObject* (*type)();
};

}  // namespace talvorin::surface
