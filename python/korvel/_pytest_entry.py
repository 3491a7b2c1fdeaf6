"""The pytest11 entry point `korvel`: loads korvel.pytest_plugin under its
own name, so that `-p korvel.pytest_plugin` on the command line as well
loads it once."""

pytest_plugins = ["korvel.pytest_plugin"]
