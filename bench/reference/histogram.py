"""Plain NumPy / collections.Counter computation of the default histogram handler and scale_range."""
from collections import Counter
from itertools import chain

import numpy as np


def scale_range(input, min, max):
    input += -(np.min(input))
    input *= (max - min) / np.max(input)
    input += min
    return input


def histogram(expected_dist, new_dist, number_of_bins=None, bucket_type="bins", is_categorical=False,
              breakpoints=None, **kwargs):
    combined_dist = np.concatenate((expected_dist, new_dist))
    if number_of_bins is None and breakpoints is None:
        number_of_bins = max(10, round(1 + 3.322 * np.log10(len(combined_dist))))

    if is_categorical:
        expected_values_counter = Counter(expected_dist)
        actual_values_counter = Counter(new_dist)
        # The samples' own values: the joined array would hold numbers beside text as text.
        combined_counter = Counter(chain(expected_dist, new_dist))
        for key in combined_counter:
            if key not in expected_values_counter:
                expected_values_counter[key] = 0
            if key not in actual_values_counter:
                actual_values_counter[key] = 0
        expect_num_samples = len(expected_dist)
        new_num_samples = len(new_dist)
        expected_percents = ([expected_values_counter[k] / expect_num_samples for k in combined_counter]
                             if expect_num_samples > 0 else [])
        actual_percents = ([actual_values_counter[k] / new_num_samples for k in combined_counter]
                           if new_num_samples > 0 else [])
        return expected_percents, actual_percents

    if breakpoints is None:
        grid = np.arange(0, number_of_bins + 1) / number_of_bins * 100
        if bucket_type == "bins":
            breakpoints = scale_range(grid, np.min(combined_dist), np.max(combined_dist))
        elif bucket_type == "quantiles":
            breakpoints = np.stack([np.percentile(combined_dist, p) for p in grid])
        else:
            breakpoints = grid

    expect_num_samples = len(expected_dist)
    new_num_samples = len(new_dist)
    expected_percents = (np.histogram(expected_dist, breakpoints)[0] / expect_num_samples
                         if expect_num_samples > 0 else [])
    actual_percents = (np.histogram(new_dist, breakpoints)[0] / new_num_samples
                       if new_num_samples > 0 else [])
    return expected_percents, actual_percents
