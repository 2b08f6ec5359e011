"""What the examples share for their optional pictures."""
from typing import Any, Optional

NO_PLOT = (
    'install the plot extra to get the pictures (python -m pip install ".[plot]" in the source folder, '
    "with the Python that runs this example)"
)


def load_pyplot() -> Optional[Any]:
    """matplotlib.pyplot on the Agg backend, or None without matplotlib."""
    try:
        import matplotlib
    except ImportError:
        return None
    matplotlib.use("Agg")  # no display needed
    import matplotlib.pyplot as plt

    return plt


def save_figure(plt: Any, fig: Any, path: str) -> None:
    fig.tight_layout()
    fig.savefig(path, dpi=150)
    plt.close(fig)
