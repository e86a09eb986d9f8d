// velmor_data.coerce: renaming between bar-column vocabularies and coercion
// of historical OHLCV frames to the index/metadata contract.
#include "module_frame/frame.hpp"

using namespace vf;
using namespace vf::literals;

namespace {

// dict(obj): what the dict constructor does with one positional argument.
Ref dict_of(PyObject* obj) {
    Ref d = steal(PyDict_New());
    if (PyDict_CheckExact(obj)) {
        check(PyDict_Merge(d, obj, 1));
        return d;
    }
    PyObject* keys = PyObject_GetAttr(obj, "keys"_n);
    if (keys) {
        Py_DECREF(keys);
        check(PyDict_Merge(d, obj, 1));
    } else {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
        PyErr_Clear();
        check(PyDict_MergeFromSeq2(d, obj, 1));
    }
    return d;
}

Ref rename_with_map(Call& c) {
    PyObject* df = c[0];
    PyObject* mapping = c[1];
    if (c.flag(2)) return call_method(df, "rename"_n, kw("columns"_n, mapping));
    return call_method(df, "rename"_n, kw("index"_n, mapping));
}

Ref rename_vendor_bars_to_px(Call& c) {
    return call(c.global("rename_with_map"_n), c[0], c.global("VENDOR_BAR_TO_PX"_n));
}

[[noreturn]] void unsupported_field(PyObject* item, PyObject* mapping) {
    Ref keys = steal(PySequence_List(mapping));
    check(PyList_Sort(keys));
    Ref message = concat({text("Unsupported field `"), str_of(item), text("`. Allowed: "), str_of(keys)});
    raise(PyExc_ValueError, message);
}

// One requested field: its vendor name appended, or the ValueError.
void append_vendor_name(PyObject* out, PyObject* item, PyObject* mapping) {
    PyObject* vendor = PyDict_GetItemWithError(mapping, item);
    if (!vendor) {
        if (PyErr_Occurred()) throw_error();
        unsupported_field(item, mapping);
    }
    check(PyList_Append(out, vendor));
}

Ref map_px_fields_to_vendor(Call& c) {
    PyObject* flds = c[0];
    PyObject* mapping = c[1];
    Ref out = steal(PyList_New(0));
    if (PyList_Check(flds)) {
        // As the list iterator: the length is read again at every step.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(flds); ++i) {
            Ref item = borrow(PyList_GET_ITEM(flds, i));
            append_vendor_name(out, item, mapping);
        }
    } else if (PyTuple_Check(flds)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(flds); ++i)
            append_vendor_name(out, PyTuple_GET_ITEM(flds, i), mapping);
    } else {
        Ref it = steal(PyObject_GetIter(flds));
        while (PyObject* next = PyIter_Next(it)) {
            Ref item = steal(next);
            append_vendor_name(out, item, mapping);
        }
        if (PyErr_Occurred()) throw_error();
    }
    return out;
}

Ref coerce_historical_ohlcv(Call& c) {
    PyObject* df = c[0];
    PyObject* freq = c[1];
    Ref resolved = call_method(truthy(freq) ? freq : text("1D").get(), "upper"_n);
    if (PyUnicode_CompareWithASCIIString(resolved, "D") == 0) resolved = text("1D");

    Ref frame = borrow(df);
    PyObject* semantics;
    if (truthy(call(c.global("is_intraday_freq"_n), resolved))) {
        semantics = "timestamp"_n;
    } else {
        Ref names = attr(attr(df, "index"_n), "names"_n);
        if (truthy(names) && contains(names, "DATE"_n))
            frame = call(c.global("normalize_daily_index"_n), df, kw("date_level"_n, "DATE"_n));
        semantics = "calendar_date"_n;
    }
    return call(c.global("attach_velmor_meta"_n), frame, kw("freq"_n, resolved),
                kw("index_semantics"_n, semantics), kw("output_tz"_n, c[2]),
                kw("exchange_tz"_n, c[3]), kw("frame_schema"_n, c[4]));
}

Ref px_to_ohlcv_columns(Call& c) {
    PyObject* extra = c[1];
    Ref mapping = dict_of(c.global("PX_TO_OHLCV"_n));
    if (truthy(extra)) check(PyDict_Update(mapping, extra));
    return call(c.global("rename_with_map"_n), c[0], mapping);
}

void body(Body& b) {
    b.from_import("typing", {"Dict", "Optional", "Union"});
    b.import_as("pandas", "pd");
    b.from_import("velmor_data._clockwork",
                  {"attach_velmor_meta", "is_intraday_freq", "normalize_daily_index"});
    b.from_import("velmor_data.fields", {"PX_TO_OHLCV", "VENDOR_BAR_TO_PX"});

    b.def("rename_with_map(df: pd.DataFrame, dict mapping: Dict[str, str], *, bool columns: bool = True) "
          "-> pd.DataFrame",
          "Rename columns (default) or index labels using ``mapping``.", rename_with_map);
    b.def("rename_vendor_bars_to_px(df: pd.DataFrame) -> pd.DataFrame",
          "Rename open/high/low/close/volume(/num_*) columns to PX_* / NUM_TRDS.",
          rename_vendor_bars_to_px);
    b.def("map_px_fields_to_vendor(flds, dict mapping: Dict[str, str]) -> list",
          "Translate requested PX_* fields to vendor names; raise on unknown.", map_px_fields_to_vendor);
    b.def("coerce_historical_ohlcv(df: pd.DataFrame, *, str freq: Optional[str] = None, "
          "str output_tz: Optional[str] = None, exchange_tz: Optional[Union[str, Dict[str, str]]] = None, "
          "str frame_schema: Optional[str] = None) -> pd.DataFrame",
          "Normalize daily index when applicable and attach ``velmor_meta``.\n"
          "\n"
          "Callers must already have MultiIndex ``(FLDS, DATE|DATETIME)`` × ``ID``.",
          coerce_historical_ohlcv);
    b.def("px_to_ohlcv_columns(df: pd.DataFrame, dict extra: Optional[Dict[str, str]] = None) "
          "-> pd.DataFrame",
          "Rename PX_* columns to open/high/low/close/volume.", px_to_ohlcv_columns);
}

}  // namespace

VF_BUILTINS();
VF_MODULE(coerce, "velmor_data.coerce", "velmor_data/coerce",
          "Coerce vendor-shaped frames into the Velmor DataFrame contract.", body)
