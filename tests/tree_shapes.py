"""What two grown trees must share to be the same tree: every node's rule, score (to the last digit,
and its type), rows and place in the tree."""
import numpy as np


def node_shapes(tree):
    return [(n.segment_name, repr(n.score), type(n.score), n.number_of_samples, n.parent_index,
             list(n.child_indices)) for n in tree.nodes]


def shapes_and_masks(tree):
    """The node shapes and every node's row masks, of the base rows and of the comparison's."""
    def rows(mask):
        return None if mask is None else np.asarray(mask).tolist()
    return node_shapes(tree), [(rows(n.x_mask), rows(n.y_mask)) for n in tree.nodes]
