// velmor_data.from_s3.cloud_sets' fast paths, in place of the steps in
// cloud_sets.cpp: the next Friday of a 'yyyymmdd' text worked out directly,
// and bisect_right over a list of texts.
#include "module_frame/frame.hpp"

#include <datetime.h>

#include <cstdint>
#include <cstring>
#include <string_view>

using namespace vf;
using namespace vf::literals;

namespace fast_paths {

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Monday 0 .. Sunday 6, as date.weekday().
int weekday(int y, int m, int d) {
    static constexpr int kOffsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    if (m < 3) y -= 1;
    const int sunday_based = (y + y / 4 - y / 100 + y / 400 + kOffsets[m - 1] + d) % 7;  // Sunday 0
    return (sunday_based + 6) % 7;
}

// What the steps of get_next_friday look up at call time; the direct path
// runs only while all of it is what the module bound at load. The datetime
// class itself is immutable: its strptime, weekday and strftime cannot be
// replaced, so the names are all there is to watch.
Guard g_next_friday{"velmor_data.from_s3.cloud_sets.get_next_friday", {"datetime", "timedelta"}};
// Mutants (tools/mutants.py): the decisions that make it equal to its steps,
// each changed in turn; the tests must fail on every one.
//  - leap years by 4 alone: `return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;` => `return y % 4 == 0;`
//  - a Friday gives itself: `if (days_ahead == 0) days_ahead = 7;` => ``
//  - years 100 to 999 worked out directly: `if (y < 1000 ||` => `if (y < 100 ||`
//  - the year's carry missed: `if (++m > 12) {` => `if (++m > 13) {`

// The next Friday of a plain 'yyyymmdd' text, worked out directly; false when
// the text is anything else (then strptime decides, and raises what it raises).
// Years below 1000 and results past 9999 also go the long way: the first for
// strftime's own padding rules, the second for datetime's OverflowError.
bool next_friday_directly(PyObject* date_string, char out[8]) {
    if (!PyUnicode_IS_ASCII(date_string) || PyUnicode_GET_LENGTH(date_string) != 8) return false;
    const char* s = static_cast<const char*>(PyUnicode_DATA(date_string));
    int v[8];
    for (int i = 0; i < 8; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v[i] = s[i] - '0';
    }
    int y = v[0] * 1000 + v[1] * 100 + v[2] * 10 + v[3];
    int m = v[4] * 10 + v[5];
    int d = v[6] * 10 + v[7];
    if (y < 1000 || m < 1 || m > 12 || d < 1 || d > days_in_month(y, m)) return false;
    int days_ahead = ((4 - weekday(y, m, d)) % 7 + 7) % 7;
    if (days_ahead == 0) days_ahead = 7;
    d += days_ahead;
    if (d > days_in_month(y, m)) {
        d -= days_in_month(y, m);
        if (++m > 12) {
            m = 1;
            ++y;
        }
    }
    if (y > 9999) return false;
    const int digits[8] = {y / 1000, y / 100 % 10, y / 10 % 10, y % 10, m / 10, m % 10, d / 10, d % 10};
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>('0' + digits[i]);
    return true;
}

// The module's `datetime` and `timedelta` were the standard classes at load
// (the direct computation follows their calendar).
bool g_standard_datetime = false;

bool next_friday_fast(PyObject* date_string, Ref& out) {
    char direct[8];
    if (!g_standard_datetime || !next_friday_directly(date_string, direct)) return false;
    out = text(std::string_view(direct, 8));
    return static_cast<bool>(out);
}

// a < b for two exact str, as str compares them.
bool less_text(PyObject* a, PyObject* b) {
    if (PyUnicode_IS_COMPACT_ASCII(a) && PyUnicode_IS_COMPACT_ASCII(b)) {
        // Byte order is code point order; eight bytes at a time, compared as
        // big-endian words ('yyyymmdd' texts take one step).
        const Py_ssize_t na = PyUnicode_GET_LENGTH(a), nb = PyUnicode_GET_LENGTH(b);
        const Py_ssize_t n = na < nb ? na : nb;
        const auto* pa = static_cast<const unsigned char*>(PyUnicode_DATA(a));
        const auto* pb = static_cast<const unsigned char*>(PyUnicode_DATA(b));
        Py_ssize_t i = 0;
        for (; i + 8 <= n; i += 8) {
            std::uint64_t x, y;
            std::memcpy(&x, pa + i, 8);
            std::memcpy(&y, pb + i, 8);
            if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);
        }
        for (; i < n; ++i)
            if (pa[i] != pb[i]) return pa[i] < pb[i];
        return na < nb;
    }
    return PyUnicode_Compare(a, b) < 0;
}

// What the steps of find_closest_earlier_date look up at call time.
Guard g_closest_date{"velmor_data.from_s3.cloud_sets.find_closest_earlier_date", {"bisect.bisect_right"}};
// Mutants (tools/mutants.py): the decisions that make it equal to its steps,
// each changed in turn; the tests must fail on every one.
//  - an equal date counted as later: `if (less_text(target, probe)) hi = mid;`
//      => `if (!less_text(probe, target)) hi = mid;`
//  - a shorter text counted as later: `return na < nb;` => `return na > nb;`

// bisect_right over a list whose probed items are all exact str: comparing
// two exact str runs no Python code, so the list cannot change meanwhile.
// -1 when an item of another type is met (then bisect_right itself decides).
Py_ssize_t bisect_right_of_texts(PyObject* list, PyObject* target) {
    Py_ssize_t lo = 0, hi = PyList_GET_SIZE(list);
    while (lo < hi) {
        const Py_ssize_t mid = lo + (hi - lo) / 2;
        PyObject* probe = PyList_GET_ITEM(list, mid);
        if (!PyUnicode_CheckExact(probe)) return -1;
        if (less_text(target, probe)) hi = mid;
        else lo = mid + 1;
    }
    return lo;
}

// bisect_right of the module bound at load, over texts only.
bool closest_date_fast(PyObject* target_date_str, PyObject* date_list, Ref& out) {
    const Py_ssize_t i = bisect_right_of_texts(date_list, target_date_str);
    if (i < 0) return false;
    out = i == 0 ? none() : borrow(PyList_GET_ITEM(date_list, i - 1));
    return true;
}

void load() {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw_error();
    g_standard_datetime = g_next_friday.loaded("datetime") ==
                              reinterpret_cast<PyObject*>(PyDateTimeAPI->DateTimeType) &&
                          g_next_friday.loaded("timedelta") == reinterpret_cast<PyObject*>(PyDateTimeAPI->DeltaType);
}

}  // namespace fast_paths
