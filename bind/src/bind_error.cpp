/*
 * Turns a core error into the binding's error: the kind selects the code through code_of and the
 * core message is kept as is. Only the invalid-weights and resampling-degenerate kinds fill detail
 * fields; every other kind leaves the record empty.
 */
#include "bind_error.h"

namespace zarnet_bind::error {

BindError BindError::from_core(const zarnet::ZarnetError& e) {
  using zarnet::error::Kind;
  value::Record detail;
  switch (e.kind()) {
    case Kind::InvalidWeights:
      detail.field("reason", value::Value::str(std::string(e.reason())));
      break;
    case Kind::ResamplingDegenerate: {
      const auto& p = e.payload<zarnet::error::ResamplingDegeneratePayload>();
      detail.field("skipped", value::Value::i64(value::sat_i64(p.skipped)))
          .field("total", value::Value::i64(value::sat_i64(p.total)))
          .field("skip_rate", value::Value::f64(p.skip_rate))
          .field("threshold", value::Value::f64(p.threshold));
      break;
    }
    default:
      break;
  }
  return BindError(code_of(e.kind()), e.message(), std::move(detail));
}

}  // namespace zarnet_bind::error
