// What every answer of the local web interface tells the browser about where it may be shown
// and what may run in it: never inside another site's frame (a framed page could be made to
// click its own buttons), and only the program's own scripts and styles. The page's templates
// are compiled in the browser, which needs 'unsafe-eval'; their style attributes need
// 'unsafe-inline' for styles, never for scripts.
#pragma once

namespace brinmoor::web {

inline constexpr const char* kFrameOptions = "DENY";
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-eval'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; object-src 'none'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'none'";

}  // namespace brinmoor::web
