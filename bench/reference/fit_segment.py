"""FitSegmentStep as it predicted before it predicted every row at once: a model wrapper whose
`predict` is its own (a subclass's) takes the general way, one prediction per segment."""
from orva.model import Model


class PerSegmentModel(Model):
    """Model predicting each segment's validation rows by themselves."""

    def predict(self, x):
        return Model.predict(self, x)
