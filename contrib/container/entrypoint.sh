#!/bin/sh
# The image's entry point: a measurement without a window by default, and the
# commands that read results (status, report, node-record) as they are.
case "${1:-}" in
  status | report | node-record) exec /opt/veloria/veloria "$@" ;;
  *) exec /opt/veloria/veloria --headless "$@" ;;
esac
