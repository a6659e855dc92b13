#pragma once

#include <string>
#include <string_view>

#include "protocol/json.h"

namespace protocol {

// The canonical text that requests are signed over: keys in byte order, no white space, numbers as received,
// strings through jsQuote. Does not recurse on nesting depth.
std::string stableStringify(const Value& v);

// Appends stableStringify(v) to out.
void appendStableStringify(std::string& out, const Value& v);

// A byte string as a quoted canonical JSON string: invalid UTF-8 becomes U+FFFD (EF BF BD), control
// characters are escaped, everything else (<, >, &, U+2028, DEL) is copied.
std::string jsQuote(std::string_view s);

// Appends jsQuote(s) to out.
void appendJsQuote(std::string& out, std::string_view s);

// The canonical text of a floating-point number ("3", "0.5", "1e-05", "+Inf"). A whole number is written
// as an integer, exactly, even beyond the 64-bit range.
std::string canonicalFloat(double x);

}  // namespace protocol
