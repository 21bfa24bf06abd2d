// Deadlines of the HTTP posts to a dashboard or a telemetry endpoint (orva.saas._http).
#pragma once

namespace orva::saas {

// Every running post, and every post started later, ends within `seconds` from now. Callable
// whether or not a post ever ran (nothing is loaded for it).
void limit_all_posts(double seconds);

}  // namespace orva::saas
