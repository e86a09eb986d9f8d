// A function's declared signature, parsed once from the signature line that
// also opens its __doc__, e.g.
//   "normalize_daily_index(df: pd.DataFrame, str date_level: str = 'DATE') -> pd.DataFrame"
// A type word before a parameter name ("str", "list", "dict", "bool", "int",
// "float", "double") makes the frame check or convert that argument.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vf {

enum class Check : std::uint8_t { None, Str, List, Dict, Bool, Int, Float, Double };
// Str, List, Dict: the argument must be exactly that type (the others convert).
inline bool exact_check(Check c) { return c == Check::Str || c == Check::List || c == Check::Dict; }
enum class Kind : std::uint8_t { PosOrKw, KwOnly, VarArgs, VarKw };

struct Param {
    std::string name;
    Kind kind = Kind::PosOrKw;
    Check check = Check::None;
    bool none_ok = false;         // a typed parameter that also takes None
    bool has_annotation = false;
    std::string annotation;
    bool has_default = false;
    std::string default_text;     // evaluated once, in the module namespace
};

struct Signature {
    std::string line;             // the signature line as written
    std::string qualname;         // "QmtBridgeLink.call"
    std::string name;             // "call"
    std::vector<Param> params;
    bool has_return = false;
    std::string return_annotation;
    Check result_check = Check::None;  // Str, List or Dict when the result is checked

    int n_positional = 0;         // positional-or-keyword parameters (n)
    int n_required = 0;           // ... of them without a default (m)
    int varargs = -1;             // index of *args, or -1
    int varkw = -1;               // index of **kwargs, or -1
    bool has_conversions = false;  // a bool/int/float/double parameter
    bool has_type_checks = false;  // a str/list/dict parameter
    // Only positional-or-keyword parameters and nothing to convert: a call
    // with exactly n positional arguments needs no binding work at all.
    bool plain = false;
};

// Parses a signature line; throws std::invalid_argument on a malformed one.
Signature parse_signature(std::string_view line);

// The pieces of `s` between the `sep`s that no bracket or quote encloses.
std::vector<std::string_view> split_top(std::string_view s, std::string_view sep);

// "str", "list", ... for messages.
const char* check_name(Check c);

}  // namespace vf
