"""The plain smoke checks (smoke.py) under pytest as well."""
from smoke import Smoke  # noqa: F401 (collected by pytest)
