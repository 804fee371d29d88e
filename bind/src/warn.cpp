/*
 * Builds the "rerouted" warning record for a test method replaced by its fallback. After the three
 * skip checks, an absent method name is written "None", and a message is built from the gate's
 * stable rank, n_eff and the fallback's permutation count. The same numbers then go into a record
 * whose fields are in a fixed order.
 */
#include "warn.h"

#include <string>

#include "fmt.h"
#include "format.h"

namespace zarnet_bind::warn {

using value::Value;

std::optional<value::Record> rerouted(std::optional<std::string_view> requested,
                                      std::optional<std::string_view> actual, std::optional<std::uint64_t> n_perm,
                                      std::optional<double> stable_rank, double n_eff) {
  if (requested && actual && *requested == *actual) return std::nullopt;
  if (requested && *requested == "auto") return std::nullopt;
  // A single absent side still warns: requested absent with actual "split_exact" reads "'None' was
  // rerouted to 'split_exact'".
  if (!requested && !actual) return std::nullopt;

  const std::string req(requested ? *requested : std::string_view("None"));
  const std::string act(actual ? *actual : std::string_view("None"));

  std::string note;
  // The stable-rank clause comes first and only when a rank was given, so the note is either
  // "stable rank ... = r; n_eff = n" or just "n_eff = n".
  if (stable_rank) note = "stable rank of the standardized X = " + fmt::g4(*stable_rank) + "; ";
  note += "n_eff = " + fmt::g4(n_eff);

  const std::string n_perm_text = n_perm ? zarnet::fmt::num(*n_perm) : std::string("None");

  // The requested name appears three times, so both the cost comparison and the force hint name
  // the method that was asked for.
  std::string msg = "'" + req + "' was rerouted to '" + act + "': the " + req + " auto-gate flagged this design (" +
                    note + "). The fallback runs n_perm=" + n_perm_text +
                    " permutations, so it costs more than " + req + ". Pass args={'force': True} to run " + req +
                    " anyway.";

  value::Record r;
  r.field("kind", Value::str("rerouted"))
      .field("requested", Value::str(req))
      .field("actual", Value::str(act))
      .field("n_perm", n_perm ? Value::i64(value::sat_i64(*n_perm)) : Value())
      .field("stable_rank", stable_rank ? Value::f64(*stable_rank) : Value())
      .field("n_eff", Value::f64(n_eff))
      .field("message", Value::str(std::move(msg)));
  return r;
}

}  // namespace zarnet_bind::warn
