#include "bind_error.h"

namespace zarnet_bind::error {

BindError BindError::from_core(const zarnet::ZarnetError& e) {
  using zarnet::error::Kind;
  value::Record detail;
  switch (e.kind()) {
    case Kind::InvalidWeights:
      detail.field("reason", value::Value::str(std::string(e.reason())));
      break;
    case Kind::ResamplingDegenerate:
      detail.field("skipped", value::Value::i64(value::sat_i64(e.u(0))))
          .field("total", value::Value::i64(value::sat_i64(e.u(1))))
          .field("skip_rate", value::Value::f64(e.d(0)))
          .field("threshold", value::Value::f64(e.d(1)));
      break;
    default:
      break;
  }
  return BindError(code_of(e.kind()), e.message(), std::move(detail));
}

}  // namespace zarnet_bind::error
