/*
 * Creates the shared pass-through interceptor on first use and returns it thereafter.
 */
#include "internal/pkg/plugins/interceptor/interceptor.h"

namespace orvane::interceptor {

std::shared_ptr<Interceptor> Dummy() {
  static const std::shared_ptr<Interceptor> dummy = std::make_shared<DummyInterceptor>();
  return dummy;
}

}  // namespace orvane::interceptor
