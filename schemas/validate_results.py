#!/usr/bin/env python3
"""Validates Veloria's result files against their JSON Schemas (draft 2020-12).

    validate_results.py [--schema NAME] FILE...

Each file's schema follows from its name (bandwidth.json, summary.json,
slurm.json, fleet.json), or from --schema (bandwidth, summary, slurm or fleet)
for a file named otherwise. Exit status 0 when every file is valid, 1 when any
is not (each fault named on standard error), 2 for a wrong command line.
"""
import argparse
import json
import os
import sys

import jsonschema

HERE = os.path.dirname(os.path.abspath(__file__))
KINDS = ("bandwidth", "summary", "slurm", "fleet")


def load(path):
    with open(path, encoding="utf-8") as file:
        return json.load(file)


def validators(folder):
    schemas = {name: load(os.path.join(folder, name + ".schema.json")) for name in KINDS + ("common",)}
    by_id = {schema["$id"]: schema for schema in schemas.values()}
    made = {}
    try:  # jsonschema 4.18 and later resolve references through a registry
        from referencing import Registry, Resource

        registry = Registry().with_resources((uri, Resource.from_contents(s)) for uri, s in by_id.items())
        for kind in KINDS:
            made[kind] = jsonschema.Draft202012Validator(schemas[kind], registry=registry)
    except ImportError:
        for kind in KINDS:
            resolver = jsonschema.RefResolver.from_schema(schemas[kind], store=by_id)
            made[kind] = jsonschema.Draft202012Validator(schemas[kind], resolver=resolver)
    for kind in KINDS:
        jsonschema.Draft202012Validator.check_schema(schemas[kind])
    return made


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--schema", choices=KINDS)
    parser.add_argument("--schemas", default=HERE, help="the folder of the schemas (default: this script's)")
    parser.add_argument("files", nargs="+")
    arguments = parser.parse_args()
    made = validators(arguments.schemas)
    faults = 0
    for path in arguments.files:
        kind = arguments.schema or os.path.basename(path).removesuffix(".json")
        if kind not in made:
            print(f"{path}: no schema for a file of this name; give --schema", file=sys.stderr)
            faults += 1
            continue
        try:
            instance = load(path)
        except (OSError, ValueError) as error:
            print(f"{path}: cannot be read: {error}", file=sys.stderr)
            faults += 1
            continue
        for error in sorted(made[kind].iter_errors(instance), key=lambda e: list(e.absolute_path)):
            where = "/".join(str(part) for part in error.absolute_path) or "(the top)"
            print(f"{path}: {where}: {error.message}", file=sys.stderr)
            faults += 1
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
