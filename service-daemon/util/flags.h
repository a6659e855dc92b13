#pragma once

// A command-line option parser with Go-flag-package semantics: one or two dashes, "name=value", "--" ends
// parsing, the first non-option word or a lone "-" ends parsing, boolean options never take the next argument,
// Go integer literals, and the sorted usage listing. Declarations are the parser's own; see flags.cpp.
