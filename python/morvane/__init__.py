# The package: the compiled core (morvane._morvane), whose classes and enums
# all live here as morvane.X, and the Python layer beside it.
from . import _morvane


def _export(module):
    for name, value in vars(module).items():
        if not name.startswith("__"):
            globals()[name] = value


_export(_morvane)
__doc__ = _morvane.__doc__
__version__ = _morvane.__version__
del _export

# The Python layer: the front door to the estimation and what it returns.
from ._warnings import FitWarning  # noqa: E402
from ._results import FitResult  # noqa: E402
from ._fit import fit  # noqa: E402
from ._profile import Identifiability, Profile, ProfileInterval  # noqa: E402
from ._forecast import Forecast  # noqa: E402

fit.__module__ = "morvane"

# Posteriors: priors, the samplers' front door and what they return.
from . import priors  # noqa: E402
from ._posterior import Posterior  # noqa: E402
from ._sampling import sample  # noqa: E402

Posterior.__module__ = sample.__module__ = "morvane"
