"""Type information for the morvane extension module."""
import datetime
from concurrent.futures import Executor
from typing import Any, Callable, ClassVar, Dict, List, Mapping, Optional, Sequence, Tuple, Type, Union, overload

__version__: str

_Floats = Sequence[float]
_Series = Tuple[List[float], List[float]]

class SEIRD:
    def __init__(
        self,
        contact_rate: float,
        infected_fraction: float,
        fatality_fraction: float,
        exposed_duration: float,
        infected_duration: float,
        /,
    ) -> None: ...
    def run_linear_implicit(self, t0: float, u0: _Floats, tend: float, /) -> _Series: ...
    def run(self, t0: float, u0: _Floats, tend: float, /) -> _Series: ...
    def run_adaptive(
        self, t0: float, u0: _Floats, tend: float, /, rtol: float = ..., atol: float = ...
    ) -> _Series: ...
    def system(self, u: _Floats, t: float, /) -> List[float]: ...
    def jacobian(self, u: _Floats, t: float, /) -> List[float]: ...
    def change_minimum_stepsize(self, minimum_stepsize: float, /) -> None: ...
    def change_linear_implicit_tol(self, linear_implicit_tol: float, /) -> None: ...
    def change_linear_implicit_maximum_stepsize(self, linear_implicit_maximum_stepsize: float, /) -> None: ...

class SEIRD_CK:
    def __init__(
        self,
        region_count: int,
        contact_rates: _Floats,
        contact_rate_times: _Floats,
        infected_fraction: _Floats,
        fatality_fraction: _Floats,
        exposed_duration: _Floats,
        infected_duration: _Floats,
        travel_matrix: _Floats,
        susceptible_departure_rate: _Floats,
        susceptible_return_rate: _Floats,
        exposed_return_rate: _Floats,
        exposed_departure_rate: _Floats,
        /,
    ) -> None: ...
    def run_linear_implicit(self, t0: float, u0: _Floats, tend: float, /) -> _Series: ...
    def run_adaptive(
        self, t0: float, u0: _Floats, tend: float, /, rtol: float = ..., atol: float = ...
    ) -> _Series: ...
    def system(self, u: _Floats, t: float, /) -> List[float]: ...
    def jacobian(self, u: _Floats, t: float, /) -> List[float]: ...
    def change_minimum_stepsize(self, minimum_stepsize: float, /) -> None: ...
    def change_linear_implicit_tol(self, linear_implicit_tol: float, /) -> None: ...
    def change_linear_implicit_maximum_stepsize(self, linear_implicit_maximum_stepsize: float, /) -> None: ...
    def get_cumulated_exposed(self) -> List[List[float]]: ...
    def get_cumulated_infected(self) -> List[List[float]]: ...

class SEIRD_VARA:
    def __init__(
        self,
        contact_rates: _Floats,
        contact_rate_times: _Floats,
        infected_fraction: float,
        fatality_fraction: float,
        exposed_duration: float,
        infected_duration: float,
        /,
    ) -> None: ...
    def run_linear_implicit(self, t0: float, u0: _Floats, tend: float, /) -> _Series: ...
    def run(
        self, t0: float, u0: _Floats, tend: float, exposed_out: _Floats, infected_out: _Floats, /
    ) -> _Series: ...
    def run_adaptive(
        self, t0: float, u0: _Floats, tend: float, /, rtol: float = ..., atol: float = ...
    ) -> _Series: ...
    def system(self, u: _Floats, t: float, /) -> List[float]: ...
    def jacobian(self, u: _Floats, t: float, /) -> List[float]: ...
    def change_minimum_stepsize(self, minimum_stepsize: float, /) -> None: ...
    def change_linear_implicit_tol(self, linear_implicit_tol: float, /) -> None: ...
    def change_linear_implicit_maximum_stepsize(self, linear_implicit_maximum_stepsize: float, /) -> None: ...
    def get_cumulated_exposed(self) -> List[float]: ...
    def get_cumulated_infected(self) -> List[float]: ...

class SEIRD_PDE:
    def __init__(
        self,
        contact_rate: float,
        infected_fraction: float,
        fatality_fraction: float,
        infected_duration: float,
        exposed_duration: float,
        diffusion_coefficient: float,
        /,
    ) -> None: ...
    def change_minimum_stepsize(self, minimum_stepsize: float, /) -> None: ...
    def change_linear_implicit_tol(self, linear_implicit_tol: float, /) -> None: ...
    def change_step_size_spatial(self, step_size_spatial: float, /) -> None: ...
    def change_linear_implicit_maximum_stepsize(self, linear_implicit_maximum_stepsize: float, /) -> None: ...
    def run(self, t0: float, u0: _Floats, tend: float, /) -> _Series: ...
    def run_linear_implicit(self, t0: float, u0: _Floats, tend: float, /) -> _Series: ...
    def set_store_to_file(
        self, store_to_file: Union[bool, None], folder: Union[str, bytes], prefix: Union[str, bytes], /
    ) -> None: ...
    def jacobian(self, u: _Floats, t: float, /) -> List[float]: ...
    def system(self, u: _Floats, t: float, /) -> List[float]: ...

class EFloat64:
    def __init__(self, value: float, /) -> None: ...
    def __add__(self, other: EFloat64, /) -> EFloat64: ...
    def __sub__(self, other: EFloat64, /) -> EFloat64: ...
    def __mul__(self, other: EFloat64, /) -> EFloat64: ...
    def __truediv__(self, other: EFloat64, /) -> EFloat64: ...
    def __repr__(self) -> str: ...
    def __float__(self) -> float: ...
    @property
    def value(self) -> float: ...
    @property
    def low(self) -> float: ...
    @property
    def high(self) -> float: ...

class EVar64:
    def __init__(self, current: EFloat64, lower: EFloat64, upper: EFloat64, /) -> None: ...
    def get_value_as_double(self) -> float: ...
    def __repr__(self) -> str: ...

class EVar64Manager:
    @overload
    def __init__(self) -> None: ...
    @overload
    def __init__(self, params: Sequence[EVar64], names: Sequence[Union[str, bytes]], /) -> None: ...
    def add(self, name: Union[str, bytes], param: EVar64, /) -> bool: ...
    def get_params(self) -> List[EVar64]: ...
    def contains_position(self, name: Union[str, bytes], /) -> int: ...
    def get_param(self, index: int, /) -> EVar64: ...
    def contains(self, name: Union[str, bytes], /) -> bool: ...
    def get_fit_error(self) -> float: ...
    def get_names(self) -> List[str]: ...
    def to_dict(self) -> Dict[str, float]: ...

class PSOOptions:
    def __init__(self) -> None: ...
    def set_max_iterations(self, max_iterations: int, /) -> None: ...
    def set_n_particles(self, n_particles: int, /) -> None: ...
    def set_n_groups(self, n_groups: int, /) -> None: ...
    def set_seed(self, seed: int) -> None: ...
    def get_seed(self) -> int: ...
    def set_refine(self, refine: bool) -> None: ...
    def set_verbosity(self, verbosity: int) -> None: ...
    def set_stop_after_stagnation(self, iterations: int) -> None: ...
    def set_restarts(self, count: int) -> None: ...
    def __repr__(self) -> str: ...

# What the enumeration binding gives every enumeration.
class _Enum:
    def __init__(self, value: int) -> None: ...
    def __int__(self) -> int: ...
    def __index__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

class ConfigOutput(_Enum):
    File: ClassVar[ConfigOutput]
    Direct: ClassVar[ConfigOutput]
    __members__: ClassVar[Dict[str, ConfigOutput]]

class ConfigComputation(_Enum):
    Local: ClassVar[ConfigComputation]
    Cluster: ClassVar[ConfigComputation]
    __members__: ClassVar[Dict[str, ConfigComputation]]

class ErrorCode(_Enum):
    NoError: ClassVar[ErrorCode]
    PathError: ClassVar[ErrorCode]
    ParseError: ClassVar[ErrorCode]
    OptimizationError: ClassVar[ErrorCode]
    ComputationError: ClassVar[ErrorCode]
    __members__: ClassVar[Dict[str, ErrorCode]]

File: ConfigOutput
Direct: ConfigOutput
Local: ConfigComputation
Cluster: ConfigComputation
NoError: ErrorCode
PathError: ErrorCode
ParseError: ErrorCode
OptimizationError: ErrorCode
ComputationError: ErrorCode

_SimulatedSeries = Union[Sequence[float], Sequence[EFloat64], Sequence[Union[float, EFloat64]], Any]
_Simulate = Union[Callable[[float, float, EVar64Manager], Tuple[_SimulatedSeries, _SimulatedSeries]], "ModelSimulation"]

class EpidemicsEvaluation:
    def __init__(
        self,
        data_directory: Union[str, bytes],
        table_file_name: Union[str, bytes],
        simulate: _Simulate,
        /,
    ) -> None: ...
    # times: numbers or dates (numpy.datetime64 too); values: 1-D, or 2-D with a row per time point;
    # numpy arrays and other array-likes are accepted for both.
    @staticmethod
    def from_arrays(
        times: Union[Sequence[float], Sequence[datetime.date], Any],
        values: Union[Sequence[float], Sequence[Sequence[float]], Any],
        simulate: _Simulate,
    ) -> EpidemicsEvaluation: ...
    def set_thread_count(self, n: int) -> None: ...
    def get_thread_count(self) -> int: ...
    def set_executor(self, executor: Optional[Executor], *, chunk_size: Optional[int] = None,
                     timeout: Optional[float] = None) -> None: ...
    def get_computation_mode(self) -> ConfigComputation: ...
    def set_likelihood(self, kind: str, /, dispersion: Union[None, float, str] = None) -> None: ...
    def get_likelihood(self) -> str: ...
    def set_series_weights(self, weights: Optional[Sequence[float]], /) -> None: ...
    # One batch of parameter sets (rows of values) at times: an array sets x times x series.
    def simulate_batch(
        self, names: Sequence[str], values: Any, times: Any, *, fixed: Mapping[str, float] = ...
    ) -> Any: ...
    # chains: (held index, start, values) each; one dict of arrays per chain.
    def refine_profiles(
        self,
        names: Sequence[str],
        lower: Sequence[float],
        upper: Sequence[float],
        chains: Sequence[Tuple[int, Sequence[float], Sequence[float]]],
        *,
        fixed: Mapping[str, float] = ...,
        max_iterations: int = 50,
        error_change: float = 1e-10,
    ) -> List[Dict[str, Any]]: ...

_Slot = Union[float, str]
_Observed = Union[int, str, Tuple[str, int]]

class ModelSimulation:
    def __init__(
        self,
        model: Union[Type[SEIRD], Type[SEIRD_VARA], Type[SEIRD_CK]],
        arguments: Sequence[Union[_Slot, Sequence[_Slot]]],
        u0: Sequence[Optional[_Slot]],
        observed: Sequence[_Observed],
        /,
        *,
        scale: Union[float, Sequence[float]] = 1.0,
        population: Union[None, float, Sequence[float]] = None,
        method: str = "run",
        minimum_stepsize: Optional[float] = None,
        linear_implicit_maximum_stepsize: Optional[float] = None,
        linear_implicit_tol: Optional[float] = None,
        reporting_fraction: _Slot = 1.0,
        reporting_delay: Optional[Tuple[str, _Slot, _Slot]] = None,
        weekday_effect: Optional[Sequence[_Slot]] = None,
        rtol: float = 1e-6,
        atol: float = 1e-9,
    ) -> None: ...
    # bounds=True: both lists hold EFloat64.
    def __call__(
        self,
        t_start: float,
        t_end: float,
        params: EVar64Manager,
        /,
        *,
        times: Optional[Sequence[Union[float, EFloat64]]] = None,
        bounds: bool = False,
    ) -> _Series: ...
    def parameter_names(self) -> List[str]: ...

class ParticleSwarmOptimizerEpidemics:
    def __init__(self, options: PSOOptions, evaluation: EpidemicsEvaluation, /) -> None: ...
    def run(
        self, result: EVar64Manager, names: Sequence[Union[str, bytes]], bounds: Sequence[EFloat64], /
    ) -> ErrorCode: ...
    def get_history(self) -> List[float]: ...
    def get_covariance(self) -> List[List[float]]: ...
    def get_standard_errors(self) -> List[float]: ...
    def get_diagnostics(self) -> Dict[str, Any]: ...
    def get_log_likelihood(self) -> float: ...
    def get_aic(self) -> float: ...

# --- the Python layer: morvane.fit and its result ------------------------------------------------------------

class FitWarning(UserWarning): ...

class FitResult:
    names: List[str]
    values: Dict[str, float]
    errors: Dict[str, float]
    covariance: Any  # numpy array, names x names
    correlation: Any
    bounds: Dict[str, Tuple[float, float]]
    fixed: Dict[str, float]
    likelihood: str
    dispersion: Optional[float]
    objective: float
    log_likelihood: float
    aic: float
    n_observations: int
    history: Any
    converged: bool
    at_bound: List[str]
    unidentifiable: List[str]
    warnings: List[str]
    diagnostics: Dict[str, Any]
    failures: Dict[str, int]
    data_times: Any
    data_values: Any
    simulation: Any
    def __init__(self, **fields: Any) -> None: ...
    def intervals(self, level: float = 0.95, method: str = "wald") -> Dict[str, Tuple[float, float]]: ...
    def profile(self, name: str, points: int = 41, span: Any = None) -> Profile: ...
    def profiles(self, names: Optional[Sequence[str]] = None, points: int = 41, span: Any = None) -> Dict[str, Profile]: ...
    def identifiability(self, level: float = 0.95) -> Identifiability: ...
    def predict(
        self,
        times: Any,
        samples: int = 1000,
        levels: Sequence[float] = (0.5, 0.9, 0.95),
        method: str = "covariance",
        noise: bool = True,
        seed: Optional[int] = None,
        posterior: Any = None,
    ) -> Forecast: ...
    def sample(
        self,
        draws: int = 2000,
        chains: Optional[int] = None,
        method: str = "ensemble",
        priors: Optional[Mapping[str, Any]] = None,
        tune: int = 1000,
        thin: int = 1,
        temperatures: Optional[Sequence[float]] = None,
        seed: Optional[int] = None,
        warn: bool = True,
        unconstrained: Optional[bool] = None,
    ) -> Posterior: ...
    def simulate(self, times: Any = None) -> Any: ...
    def report(self) -> str: ...
    def __repr__(self) -> str: ...
    def plot(self, ax: Any = None) -> Any: ...

class ProfileInterval(Tuple[float, float]):
    low: float
    high: float
    open_low: bool
    open_high: bool
    def __repr__(self) -> str: ...

class Profile:
    name: str
    names: List[str]
    values: Any  # numpy array, ascending
    parameters: Any  # points x names
    objective: Any
    deviance: Any
    converged: Any
    likelihood: str
    n_observations: int
    n_parameters: int
    estimate: float
    bounds: Tuple[float, float]
    improved: bool
    better: Optional[Dict[str, float]]
    def __init__(
        self,
        name: str,
        names: Sequence[str],
        values: Any,
        parameters: Any,
        objective: Any,
        converged: Any,
        likelihood: str,
        n_observations: int,
        estimate: float,
        bounds: Tuple[float, float],
        reference: float,
        fit_objective: float,
    ) -> None: ...
    def threshold(self, level: float = 0.95, form: Optional[str] = None) -> float: ...
    def interval(self, level: float = 0.95, form: Optional[str] = None) -> ProfileInterval: ...
    def plot(self, ax: Any = None, levels: Sequence[float] = (0.95,)) -> Any: ...
    def __repr__(self) -> str: ...

class Identifiability:
    status: Dict[str, str]
    pairs: List[Tuple[str, str, float]]
    profiles: Dict[str, Profile]
    intervals: Dict[str, ProfileInterval]
    def __init__(self, status: Dict[str, str], pairs: List[Tuple[str, str, float]], found: Dict[str, Profile],
                 found_intervals: Dict[str, ProfileInterval]) -> None: ...
    def __repr__(self) -> str: ...

class Forecast:
    times: Any
    samples: Any  # samples x times x series
    levels: Tuple[float, ...]
    median: Any  # times x series
    method: Optional[str]
    noise: Optional[bool]
    failed: int
    def __init__(self, times: Any, samples: Any, levels: Sequence[float] = (0.5, 0.9, 0.95),
                 method: Optional[str] = None, noise: Optional[bool] = None) -> None: ...
    def quantile(self, q: float) -> Any: ...
    def lower(self, level: float) -> Any: ...
    def upper(self, level: float) -> Any: ...
    def score(self, times: Any, observed: Any) -> Dict[str, Any]: ...
    def plot(self, ax: Any = None, series: int = 0, observed: Any = None, levels: Optional[Sequence[float]] = None) -> Any: ...
    def __repr__(self) -> str: ...

def fit(
    simulation: _Simulate,
    data: Any,
    parameters: Mapping[str, Union[float, Tuple[float, float]]],
    *,
    likelihood: str = "gaussian",
    dispersion: Optional[float] = None,
    particles: int = 30,
    groups: int = 3,
    iterations: int = 100,
    seed: Optional[int] = None,
    refine: bool = True,
    restarts: int = 3,
    stop_after_stagnation: int = 20,
    threads: Optional[int] = None,
    executor: Optional[Executor] = None,
    verbosity: int = 0,
) -> FitResult: ...

# --- posteriors: priors, morvane.sample and what it returns ----------------------------------------------------

priors: Any  # the submodule morvane.priors (Uniform, Normal, LogNormal, Gamma, HalfNormal, Beta), typed in its file

class Posterior:
    names: List[str]
    draws: Any  # numpy array, chains x draws x parameters
    log_posterior: Any  # chains x draws
    log_likelihood: Any
    acceptance: Any  # per chain
    method: str
    seed: Optional[int]
    temperatures: List[float]
    swap_acceptance: Any
    simulations: int
    failures: int
    fixed: Dict[str, float]
    failure_messages: Dict[str, int]
    chains: int
    rhat: Dict[str, float]
    ess: Dict[str, float]
    def __init__(
        self,
        names: Sequence[str],
        draws: Any,
        log_posterior: Any,
        acceptance: Any,
        *,
        log_likelihood: Any = None,
        method: str = "",
        seed: Optional[int] = None,
        temperatures: Sequence[float] = (1.0,),
        swap_acceptance: Any = None,
        simulations: int = 0,
        failures: int = 0,
        fixed: Optional[Dict[str, float]] = None,
        failure_messages: Optional[Dict[str, int]] = None,
    ) -> None: ...
    def summary(self) -> Dict[str, Dict[str, float]]: ...
    def diagnostics(self) -> List[str]: ...
    def to_dataframe(self) -> Any: ...
    def to_arviz(self) -> Any: ...
    def plot_trace(self, axes: Any = None) -> Any: ...
    def plot_pairs(self, axes: Any = None, max_points: int = 4000) -> Any: ...
    def __repr__(self) -> str: ...

def sample(
    simulation: _Simulate,
    data: Any,
    parameters: Mapping[str, Any],
    *,
    draws: int = 2000,
    chains: Optional[int] = None,
    method: str = "ensemble",
    priors: Optional[Mapping[str, Any]] = None,
    tune: int = 1000,
    thin: int = 1,
    temperatures: Optional[Sequence[float]] = None,
    seed: Optional[int] = None,
    likelihood: str = "gaussian",
    dispersion: Any = None,
    threads: Optional[int] = None,
    executor: Optional[Executor] = None,
    warn: bool = True,
    unconstrained: Optional[bool] = None,
) -> Posterior: ...
