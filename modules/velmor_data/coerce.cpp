// velmor_data.coerce: renaming between bar-column vocabularies and coercion
// of historical OHLCV frames to the index/metadata contract.
#include "module_frame/frame.hpp"

using namespace vf;
using namespace vf::literals;

namespace {

// Renames DataFrame columns between field vocabularies and prepares historical frames for their
// metadata. Both column renamers go through the module global rename_with_map, looked up at call
// time, so rebinding that global changes them too. The field translator works on a sequence of
// names and touches no frame. The coercion step settles the frequency first, since that decides
// whether the index is treated as daily, and then hands the frame to attach_velmor_meta.
VF_DEF(rename_with_map,
       "rename_with_map(df: pd.DataFrame, dict mapping: Dict[str, str], *, bool columns: bool = True) "
       "-> pd.DataFrame",
       "Rename columns (default) or index labels using ``mapping``.", (PyObject* df, PyObject* mapping, bool columns)) {
    if (columns) return call_method{df, "rename"_n, kw("columns"_n, mapping)};
    return call_method{df, "rename"_n, kw("index"_n, mapping)};
}

VF_DEF(rename_vendor_bars_to_px, "rename_vendor_bars_to_px(df: pd.DataFrame) -> pd.DataFrame",
       "Rename open/high/low/close/volume(/num_*) columns to PX_* / NUM_TRDS.", (PyObject* df)) {
    // pandas' rename ignores mapping keys the frame lacks, so absent optional columns raise
    // nothing.
    return call{scope.global("rename_with_map"_n), df, scope.global("VENDOR_BAR_TO_PX"_n)};
}

// One requested field: its vendor name appended, or the ValueError.
void append_vendor_name(Scope& scope, PyObject* out, PyObject* field, PyObject* mapping) {
    // The result is a borrowed reference. Null means either an absent key or a pending exception,
    // such as TypeError for an unhashable field, so the two must be told apart below.
    PyObject* vendor = PyDict_GetItemWithError(mapping, field);
    if (vendor) {
        append(out, vendor);
    } else if (!failed()) {  // a failed lookup (a key's __eq__ raised) stays the failure
        raise{scope.global("ValueError"_n), fstring({"Unsupported field `"_n, str_of(field), "`. Allowed: "_n,
                                                     str_of(call{scope.global("sorted"_n), mapping})})};
    }
}

// Order and repeats are kept: with {"PX_LAST": "close"}, ("PX_LAST", "PX_LAST") gives ["close",
// "close"]. A bare string is iterated character by character, so pass a list or tuple even for one
// field.
VF_DEF(map_px_fields_to_vendor, "map_px_fields_to_vendor(flds, dict mapping: Dict[str, str]) -> list",
       "Translate requested PX_* fields to vendor names; raise on unknown.", (PyObject* flds, PyObject* mapping)) {
    Ref out = steal(PyList_New(0));
    if (!out) return Ref();
    if (PyTuple_Check(flds)) {
        InterruptPoll poll;
        // Testing failed() before each step ends the loop at the first unknown field, so no
        // further lookup runs with an exception pending.
        for (Py_ssize_t i = 0; !failed() && !poll.raised() && i < PyTuple_GET_SIZE(flds); ++i)
            append_vendor_name(scope, out.ptr(), PyTuple_GET_ITEM(flds, i), mapping);
    } else {
        // As the loop: a list's length is read again at every step.
        for (Ref field : iterate(flds)) append_vendor_name(scope, out.ptr(), field.ptr(), mapping);
    }
    return out;
}

VF_DEF(coerce_historical_ohlcv,
       "coerce_historical_ohlcv(df: pd.DataFrame, *, str freq: Optional[str] = None, "
       "str output_tz: Optional[str] = None, exchange_tz: Optional[Union[str, Dict[str, str]]] = None, "
       "str frame_schema: Optional[str] = None) -> pd.DataFrame",
       "Normalize daily index when applicable and attach ``velmor_meta``.\n"
       "\n"
       "Callers must already have MultiIndex ``(FLDS, DATE|DATETIME)`` × ``ID``.",
       (PyObject* df, PyObject* freq, PyObject* output_tz, PyObject* exchange_tz, PyObject* frame_schema)) {
    // None and an empty string both fall back to "1D"; other values are only upper-cased, so
    // "1min" becomes "1MIN".
    Ref resolved = call_method{is_true(freq) ? borrow(freq) : text("1D"), "upper"_n};
    if (!resolved) return Ref();
    // "d" and "D" both end up as "1D", giving the frequency check and the metadata a single daily
    // spelling.
    if (PyUnicode_CompareWithASCIIString(resolved.ptr(), "D") == 0) resolved = text("1D");

    // This is the caller's own frame, not a copy; only the normalizing branch below replaces it.
    Ref frame = borrow(df);
    PyObject* semantics;
    if (is_true(call{scope.global("is_intraday_freq"_n), resolved})) {
        semantics = "timestamp"_n;
    } else {
        // Only an index with a level named "DATE" is normalized. Other non-intraday frames keep
        // their index but are still labelled "calendar_date".
        Ref names = attr(attr(df, "index"_n), "names"_n);
        if (is_true(names) && contains_or_throw{names, "DATE"_n})
            frame = call{scope.global("normalize_daily_index"_n), df, kw("date_level"_n, "DATE"_n)};
        semantics = "calendar_date"_n;
    }
    return call{scope.global("attach_velmor_meta"_n),
                frame,
                kw("freq"_n, resolved),
                kw("index_semantics"_n, semantics),
                kw("output_tz"_n, output_tz),
                kw("exchange_tz"_n, exchange_tz),
                kw("frame_schema"_n, frame_schema)};
}

VF_DEF(px_to_ohlcv_columns,
       "px_to_ohlcv_columns(df: pd.DataFrame, dict extra: Optional[Dict[str, str]] = None) -> pd.DataFrame",
       "Rename PX_* columns to open/high/low/close/volume.", (PyObject* df, PyObject* extra)) {
    // Copying the shared table keeps the update below from leaking one call's extra names into
    // later calls.
    Ref mapping = call{scope.global("dict"_n), scope.global("PX_TO_OHLCV"_n)};
    if (!mapping) return Ref();
    // None and an empty dict skip the merge. On a shared key extra wins: {"PX_LAST": "last"}
    // replaces whatever target the table gives PX_LAST.
    if (is_true_or_throw(extra)) {
        // mapping.update(extra); a rebound `dict` may give any object.
        if (!PyDict_CheckExact(mapping.ptr())) run(call_method{mapping, "update"_n, extra});
        else if (!ok(PyDict_Update(mapping.ptr(), extra))) return Ref();
    }
    return call{scope.global("rename_with_map"_n), df, mapping};
}

void body(Body& b) {
    b.from_import("typing", {"Dict", "Optional", "Union"});
    b.import_as("pandas", "pd");
    b.from_import("velmor_data._clockwork", {"attach_velmor_meta", "is_intraday_freq", "normalize_daily_index"});
    b.from_import("velmor_data.fields", {"PX_TO_OHLCV", "VENDOR_BAR_TO_PX"});

    for (const Def* d : {&rename_with_map, &rename_vendor_bars_to_px, &map_px_fields_to_vendor,
                         &coerce_historical_ohlcv, &px_to_ohlcv_columns})
        b.def(*d);
}

}  // namespace

// These are the builtins the functions above fetch through scope.global.
VF_BUILTINS("ValueError", "dict", "sorted");
VF_MODULE(coerce, "velmor_data.coerce", "velmor_data/coerce",
          "Coerce vendor-shaped frames into the Velmor DataFrame contract.", body)
