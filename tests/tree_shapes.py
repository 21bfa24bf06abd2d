"""What two grown trees must share to be the same tree: every node's rule, score (to the last digit,
and its type), rows and place in the tree."""


def node_shapes(tree):
    return [(n.segment_name, repr(n.score), type(n.score), n.number_of_samples, n.parent_index,
             list(n.child_indices)) for n in tree.nodes]
