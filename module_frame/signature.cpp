/*
 * Parses a text line such as "Cls.run(self, str tz=None, *, n: int = 3) -> Optional[str]" into a
 * Signature. parse_signature finds the closing parenthesis, cuts the parameter list with split_top
 * and hands the pieces to parse_param, then derives counts and flags from the finished list. The
 * cutting rests on find_top, which skips separators inside brackets or quotes. Text that these
 * steps reject throws std::invalid_argument.
 */
#include "signature.hpp"

#include <stdexcept>
#include <utility>

namespace vf {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// substr clips to the length of s, so a text shorter than p compares unequal instead of throwing.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Scans `s` from `from`, keeping track of brackets and quotes: the position of
// `sep` where brackets are closed and no quote is open, or of the bracket
// that closes the one at `from` when `sep` is empty; npos when there is none.
std::size_t find_top(std::string_view s, std::string_view sep, std::size_t from = 0) {
    int depth = 0;
    char quote = 0;
    for (std::size_t i = from; i < s.size(); ++i) {
        const char c = s[i];
        if (quote) {
            // Skips the escaped character, so that \' does not end the quoted text.
            if (c == '\\') ++i;
            else if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '[' || c == '(' || c == '{') {
            ++depth;
        } else if (c == ']' || c == ')' || c == '}') {
            // In bracket mode the scan starts on the opening bracket, so depth goes to 1 at once
            // and is back at 0 on its partner.
            if (--depth == 0 && sep.empty()) return i;
        } else if (depth == 0 && !sep.empty() && s.substr(i, sep.size()) == sep) {
            // In "a: Dict[str, int], b" the first comma is at depth 1 and is passed over; the
            // second one is found.
            return i;
        }
    }
    return std::string_view::npos;
}

constexpr std::pair<std::string_view, Check> kTypeWords[] = {
    {"str", Check::Str}, {"list", Check::List},   {"dict", Check::Dict},     {"bool", Check::Bool},
    {"int", Check::Int}, {"float", Check::Float}, {"double", Check::Double},
};

Check type_word(std::string_view w) {
    for (const auto& [word, check] : kTypeWords)
        if (w == word) return check;
    return Check::None;
}

// Results written as str / list / dict, List[...] / Dict[...], or
// Optional[...] of exactly one of these, are checked.
Check result_check_of(std::string_view ann) {
    ann = trim(ann);
    // For "Optional[str]", 13 characters long, this takes 3 characters from position 9: "str".
    // Only one Optional is peeled off.
    if (starts_with(ann, "Optional[") && ann.back() == ']') ann = trim(ann.substr(9, ann.size() - 10));
    if (ann == "str") return Check::Str;
    if (ann == "list" || ann == "List" || starts_with(ann, "List[")) return Check::List;
    if (ann == "dict" || ann == "Dict" || starts_with(ann, "Dict[")) return Check::Dict;
    return Check::None;
}

Param parse_param(std::string_view text, bool keyword_only) {
    Param p;
    text = trim(text);
    if (starts_with(text, "*")) {
        const bool mapping = starts_with(text, "**");
        p.kind = mapping ? Kind::VarKw : Kind::VarArgs;
        p.name = std::string(text.substr(mapping ? 2 : 1));
        return p;
    }
    p.kind = keyword_only ? Kind::KwOnly : Kind::PosOrKw;

    // Optional type word: "str freq: ..." (a word, a blank, then the name).
    std::size_t blank = text.find(' ');
    std::size_t colon = text.find(':');
    std::size_t eq = text.find('=');
    // A missing ':' or '=' is npos, the largest value, and so never stops the match. "str freq:
    // str" has its blank at 3 and its colon at 8, so "str" is a type word; in "freq: str" the
    // colon comes first. A default without annotation must be written "n=1", since "n = 1" would
    // read n as a type word and throw.
    if (blank != std::string_view::npos && blank < colon && blank < eq) {
        Check c = type_word(text.substr(0, blank));
        if (c == Check::None) throw std::invalid_argument("unknown parameter type in: " + std::string(text));
        p.check = c;
        text = trim(text.substr(blank + 1));
    }

    std::size_t ann_at = text.find(':');
    std::size_t def_at = find_top(text, "=");
    // A colon after the '=' belongs to the default, as in "sep=':'", and starts no annotation.
    if (ann_at != std::string_view::npos && (def_at == std::string_view::npos || ann_at < def_at)) {
        p.name = std::string(trim(text.substr(0, ann_at)));
        std::string_view rest = text.substr(ann_at + 1);
        // After an annotation the default needs blanks around its '='. For "a: int = 3", rest is "
        // int = 3", the separator is at 4 and the default starts at 7.
        std::size_t d = find_top(rest, " = ");
        p.has_annotation = true;
        if (d != std::string_view::npos) {
            p.annotation = std::string(trim(rest.substr(0, d)));
            p.has_default = true;
            p.default_text = std::string(trim(rest.substr(d + 3)));
        } else {
            p.annotation = std::string(trim(rest));
        }
    } else if (def_at != std::string_view::npos) {
        p.name = std::string(trim(text.substr(0, def_at)));
        p.has_default = true;
        p.default_text = std::string(trim(text.substr(def_at + 1)));
    } else {
        p.name = std::string(text);
    }
    if (p.name.empty()) throw std::invalid_argument("parameter without a name");

    const bool optional = p.has_annotation && starts_with(p.annotation, "Optional[");
    // A default of None also admits None for the exact checks, but not for Float, which needs a
    // written Optional.
    if (exact_check(p.check)) p.none_ok = optional || (p.has_default && p.default_text == "None");
    else if (p.check == Check::Float) p.none_ok = optional;
    return p;
}

}  // namespace

// An empty text gives one empty piece, not none, so parse_signature tests for a blank parameter
// list first. The pieces are views into s and must not outlive its text.
std::vector<std::string_view> split_top(std::string_view s, std::string_view sep) {
    std::vector<std::string_view> out;
    for (std::size_t at; (at = find_top(s, sep)) != std::string_view::npos; s.remove_prefix(at + sep.size()))
        out.push_back(s.substr(0, at));
    out.push_back(s);
    return out;
}

Signature parse_signature(std::string_view line) {
    Signature s;
    s.line = std::string(line);
    std::size_t open = line.find('(');
    if (open == std::string_view::npos || open == 0) throw std::invalid_argument("signature without '('");
    s.qualname = std::string(line.substr(0, open));
    std::size_t dot = s.qualname.rfind('.');
    s.name = dot == std::string::npos ? s.qualname : s.qualname.substr(dot + 1);

    const std::size_t close = find_top(line, "", open);  // the parameter list's ')'
    if (close == std::string_view::npos) throw std::invalid_argument("signature without ')'");

    std::string_view inner = line.substr(open + 1, close - open - 1);
    std::string_view tail = trim(line.substr(close + 1));
    if (!tail.empty()) {
        if (!starts_with(tail, "->")) throw std::invalid_argument("junk after ')'");
        s.has_return = true;
        s.return_annotation = std::string(trim(tail.substr(2)));
        s.result_check = result_check_of(s.return_annotation);
    }

    bool keyword_only = false;
    if (!trim(inner).empty()) {
        // A trailing comma leaves an empty last piece, which parse_param rejects as a parameter
        // without a name.
        for (std::string_view part : split_top(inner, ",")) {
            part = trim(part);
            if (part == "*") {
                keyword_only = true;
                continue;
            }
            Param p = parse_param(part, keyword_only);
            // What follows *args can only be passed by keyword, just as after a bare "*", which
            // itself adds no parameter.
            if (p.kind == Kind::VarArgs) keyword_only = true;
            s.params.push_back(std::move(p));
        }
    }

    bool seen_default = false;
    for (int i = 0; i < static_cast<int>(s.params.size()); ++i) {
        const Param& p = s.params[i];
        switch (p.kind) {
            case Kind::PosOrKw:
                // For (a, b=1, c=2) this counts 3 positional and 1 required. Keyword-only
                // parameters are left out of both counts and may lack a default after one that has
                // it.
                ++s.n_positional;
                if (p.has_default) seen_default = true;
                else if (seen_default) throw std::invalid_argument("required parameter after a default");
                else ++s.n_required;
                break;
            case Kind::VarArgs: s.varargs = i; break;
            case Kind::VarKw: s.varkw = i; break;
            case Kind::KwOnly: break;
        }
        if (exact_check(p.check)) s.has_type_checks = true;
        else if (p.check != Check::None) s.has_conversions = true;
    }
    // Exact type checks do not stop a signature from being plain; conversions and any parameter
    // that is not positional do.
    s.plain = static_cast<int>(s.params.size()) == s.n_positional && !s.has_conversions;
    return s;
}

const char* check_name(Check c) {
    for (const auto& [word, check] : kTypeWords)
        if (c == check) return word.data();  // each word is a literal: terminated
    return "object";
}

}  // namespace vf
