#include "reader/pcsc.h"

namespace oskel {
namespace {
Result<std::unique_ptr<System>> noService() { return fail(Code::no_reader); }
}  // namespace

constinit Opener openSystem = &noService;

}  // namespace oskel
