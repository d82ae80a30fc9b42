"""The ``corvanti`` command: run the service, make API keys.

``corvanti serve`` and ``corvanti keys create`` need the ``service`` extra
(``pip install 'corvanti[service]'``); they import it only when run, so the
command starts (and ``--help`` works) without it.
"""

from __future__ import annotations

import argparse
import sys
from typing import Optional, Sequence

_EPILOG = """\
getting started:
  1. corvanti keys create --tenant my-team        # prints a new API key (last line)
  2. corvanti serve                               # http://127.0.0.1:8750, dashboard at /dashboard/
  3. in Python, point the package at it:
       DAGTracker(api_key=KEY, tenant_id="my-team", service_url="http://127.0.0.1:8750")
       corvanti.validate(model, ..., api_key=KEY, service_url="http://127.0.0.1:8750")
  4. open http://127.0.0.1:8750/dashboard/ and sign in with the key.

The default database is the embedded store's file ($XDG_DATA_HOME/corvanti/lineage.db,
else ~/.local/share/corvanti/lineage.db), so pipelines that a tracker persisted locally
show up too (they belong to the tenant "default"). A team shares one PostgreSQL database:
  corvanti serve --db postgresql://user:password@dbhost/corvanti
"""


def _db_help() -> str:
    return ("database URL: sqlite:///abs/path.db, sqlite:relative.db or postgresql://user:pw@host/db "
            "(default: the embedded store's file)")


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="corvanti",
        description="corvanti: lineage of pandas pipelines. Run the corvanti service and its dashboard, "
                    "and make API keys for it.",
        epilog=_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    from corvanti import __version__

    parser.add_argument("--version", action="version", version=f"corvanti {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")

    serve = sub.add_parser("serve", help="run the service and dashboard until Ctrl-C",
                           description="Run the corvanti service (the /v1 API and the dashboard) until "
                                       "interrupted. Listens on 127.0.0.1 unless --host says otherwise.")
    serve.add_argument("--host", default=None,
                       help="address to listen on (default 127.0.0.1; any non-loopback address exposes the "
                            "service to the network, so it must be given here explicitly)")
    serve.add_argument("--port", type=int, default=None, help="port to listen on (default 8750; 0 picks a free one)")
    serve.add_argument("--db", default=None, metavar="URL", help=_db_help())
    serve.add_argument("--max-body-mb", type=float, default=32.0, metavar="MB",
                       help="largest request body accepted, in MiB (default 32); larger ones get 413")
    serve.add_argument("--log-level", default="info", choices=["debug", "info", "warning", "error"])

    keys = sub.add_parser("keys", help="manage API keys", description="Manage API keys (one tenant per key).")
    keys_sub = keys.add_subparsers(dest="keys_command", metavar="ACTION")
    create = keys_sub.add_parser("create", help="create a key for a tenant and print it",
                                 description="Create a new API key for a tenant. The key is printed once, as the "
                                             "last line; the database keeps only its SHA-256.")
    create.add_argument("--tenant", required=True, help="tenant name (letters, digits, . _ @ -)")
    create.add_argument("--db", default=None, metavar="URL", help=_db_help())
    return parser


def _service_missing(exc: ImportError) -> int:
    print(f"error: the corvanti service needs its extra packages ({exc.name or exc}): "
          "pip install 'corvanti[service]'", file=sys.stderr)
    return 2


def _db_url(given: Optional[str]) -> str:
    from corvanti.service.db import default_database_url

    return given or default_database_url()


def _serve(args) -> int:
    try:
        from corvanti.service import server
        from corvanti.service.db import parse_database_url
    except ImportError as exc:
        return _service_missing(exc)
    host = args.host if args.host is not None else server.DEFAULT_HOST
    port = args.port if args.port is not None else server.DEFAULT_PORT
    if not 0 <= port <= 65535:
        print(f"error: --port must be between 0 and 65535, got {port}", file=sys.stderr)
        return 2
    if args.max_body_mb <= 0:
        print("error: --max-body-mb must be positive", file=sys.stderr)
        return 2
    url = _db_url(args.db)
    try:
        server.check_bind(host, explicit=args.host is not None)
        shown = parse_database_url(url).render_as_string(hide_password=True)
    except ValueError as exc:
        print(f"error: {exc}", file=sys.stderr)
        return 2

    def ready(base: str) -> None:
        print(f"corvanti service on {base}  (database {shown})", flush=True)
        print(f"dashboard: {base}/dashboard/   API: {base}/v1/...   OpenAPI: {base}/openapi.json", flush=True)
        print("press Ctrl-C to stop", flush=True)

    try:
        server.serve(url, host, port, host_explicit=args.host is not None,
                     max_body_bytes=int(args.max_body_mb * 1024 * 1024), log_level=args.log_level, on_ready=ready)
    except KeyboardInterrupt:
        pass
    except Exception as exc:  # a database that cannot be opened, a port in use, ...
        print(f"error: {exc}", file=sys.stderr)
        return 1
    return 0


def _keys_create(args) -> int:
    try:
        from corvanti.service import create_key
    except ImportError as exc:
        return _service_missing(exc)
    try:
        url = _db_url(args.db)
        key = create_key(url, args.tenant)
    except ImportError as exc:
        return _service_missing(exc)
    except Exception as exc:
        print(f"error: {exc}", file=sys.stderr)
        return 1
    print(f"created an API key for tenant {args.tenant!r}; it is shown only now:", file=sys.stderr)
    print(key, flush=True)
    return 0


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.command == "serve":
        return _serve(args)
    if args.command == "keys":
        if args.keys_command == "create":
            return _keys_create(args)
        parser.parse_args(["keys", "--help"])
    parser.print_help()
    return 0 if args.command is None else 2


if __name__ == "__main__":
    raise SystemExit(main())
