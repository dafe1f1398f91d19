"""``python -m ombrix.io``: the ``ombrix`` command."""

from ombrix.io.cli import run

if __name__ == "__main__":
    run()
