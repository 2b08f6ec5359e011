"""The category of what a fit finds doubtful about itself."""


class FitWarning(UserWarning):
    """A finding of a fit's verdict: not converged, a parameter at a bound, a parameter the data do not
    determine. Raised once per fit and finding; the same texts are in FitResult.warnings."""


FitWarning.__module__ = "morvane"
