// The request and answer types of cpp-httplib, declared only: the web module's headers name
// them without taking in the whole library, which only the files that use them include.
#pragma once

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib
