// The Hellinger distance of orva.pipelines.eda_pipeline: its shared pieces are declared beside the
// exploratory tree that uses them too.
#pragma once

#include "orva/hellinger_distance.hpp"
