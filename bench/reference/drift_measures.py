"""Plain NumPy/SciPy computations of the drift measures and their binning: what
`orva.drift_measures` must equal."""
from collections import Counter

import numpy as np
from scipy.spatial.distance import jensenshannon
from scipy.stats import ks_2samp


def scale_range(input, min, max):
    input += -(np.min(input))
    input *= (max - min) / np.max(input)
    input += min
    return input


def created_expected_new_histogram(expected_dist, new_dist, number_of_bins=None, bucket_type="bins",
                                   is_categorical=False, breakpoints=None, **kwargs):
    combined_dist = np.concatenate([expected_dist, new_dist])
    if number_of_bins is None and breakpoints is None:
        number_of_bins = max(10, round(1 + 3.322 * np.log10(len(combined_dist))))
    if is_categorical:
        expected_values_counter = Counter(expected_dist)
        actual_values_counter = Counter(new_dist)
        combined_counter = Counter(combined_dist)
        for key in combined_counter.keys():
            if key not in expected_values_counter:
                expected_values_counter[key] = 0
            if key not in actual_values_counter:
                actual_values_counter[key] = 0
        expect_num_samples = len(expected_dist)
        new_num_samples = len(new_dist)
        expected_percents = ([expected_values_counter[k] / expect_num_samples for k in combined_counter]
                             if expect_num_samples else [])
        actual_percents = ([actual_values_counter[k] / new_num_samples for k in combined_counter]
                           if new_num_samples else [])
        return expected_percents, actual_percents
    if breakpoints is None:
        breakpoints = np.arange(0, number_of_bins + 1) / number_of_bins * 100
        if bucket_type == "bins":
            breakpoints = scale_range(breakpoints, np.min(combined_dist), np.max(combined_dist))
        elif bucket_type == "quantiles":
            breakpoints = np.stack([np.percentile(combined_dist, b) for b in breakpoints])
    expected_percents = (np.histogram(expected_dist, breakpoints)[0] / len(expected_dist)
                         if len(expected_dist) else [])
    actual_percents = np.histogram(new_dist, breakpoints)[0] / len(new_dist) if len(new_dist) else []
    return expected_percents, actual_percents


def sub_psi(e_perc, a_perc):
    if a_perc == 0:
        a_perc = 0.0001
    if e_perc == 0:
        e_perc = 0.0001
    return (e_perc - a_perc) * np.log(e_perc / a_perc)


def psi(expected_dist, new_dist, **binning):
    expected, new = created_expected_new_histogram(expected_dist, new_dist, **binning)
    if len(expected) == 0 or len(new) == 0:
        return None
    return np.sum([sub_psi(expected[i], new[i]) for i in range(len(expected))])


def jensen_shannon(expected_dist, new_dist, **binning):
    expected, new = created_expected_new_histogram(expected_dist, new_dist, **binning)
    if len(expected) == 0 or len(new) == 0:
        return None
    return jensenshannon(expected, new)


def kolmogorov_smirnov(expected_dist, new_dist):
    return ks_2samp(expected_dist, new_dist)[1]
