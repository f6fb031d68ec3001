"""Debian's Rust binding of the management library as a client of the
software device: tests/nvml_client, built offline with Debian's cargo from
the crates Debian installs, queries two devices, one with remapped rows set
and one without ECC, and every fact it prints is checked.

  nvml_rust_client.py <crate folder> <work folder> <libnvidia-ml.so.1>

The work folder keeps cargo's home and build between runs. Debian's cargo,
rustc and librust-nvml-wrapper-dev are part of the test set-up
(scripts/install-deps installs them), so their absence fails."""
import os
import re
import subprocess
import sys
import time

CARGO = "/usr/bin/cargo"
RUSTC = "/usr/bin/rustc"
REGISTRY = "/usr/share/cargo/registry"
PACKAGES = "Debian's cargo and librust-nvml-wrapper-dev, which scripts/install-deps installs"

# crates.io is replaced by the folder of crates Debian installs, and the
# network is never asked.
CARGO_CONFIG = f"""[source.crates-io]
replace-with = "debian"
[source.debian]
directory = "{REGISTRY}"
[net]
offline = true
"""

UUID = re.compile(r"GPU-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")
BUS_ID = re.compile(r"([0-9A-Fa-f]{4,8}):([0-9A-Fa-f]{2}):([0-9A-Fa-f]{2})\.([0-7])")
GIB = 1 << 30


def build(crate, work):
    for tool in (CARGO, RUSTC):
        if not os.access(tool, os.X_OK):
            sys.exit(f"{tool} is missing: {PACKAGES}")
    if not any(name.startswith("nvml-wrapper-") for name in os.listdir(REGISTRY)
               if os.path.isdir(os.path.join(REGISTRY, name))):
        sys.exit(f"the binding's crates are missing from {REGISTRY}: {PACKAGES}")
    home = os.path.join(work, "cargo-home")
    os.makedirs(home, exist_ok=True)
    with open(os.path.join(home, "config.toml"), "w") as config:
        config.write(CARGO_CONFIG)
    # Only Debian's tool chain: another cargo's home, compiler or flags in
    # the caller's environment must not reach the build.
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("CARGO", "RUSTUP", "RUSTC", "RUSTFLAGS", "RUSTDOC"))}
    env.update(CARGO_HOME=home, CARGO_TARGET_DIR=os.path.join(work, "target"),
               RUSTC=RUSTC, RUSTDOC="/usr/bin/rustdoc")
    started = time.monotonic()
    result = subprocess.run(
        [CARGO, "build", "--offline", "--locked",
         "--manifest-path", os.path.join(crate, "Cargo.toml")], env=env)
    if result.returncode != 0:
        sys.exit(f"building the client failed ({PACKAGES})")
    print(f"cargo build: {time.monotonic() - started:.1f} s")
    return os.path.join(work, "target", "debug", "veloria-nvml-client")


def query(client, library, settings):
    env = {k: v for k, v in os.environ.items() if not k.startswith("VELORIA_SOFTGPU_")}
    env.update(settings)
    result = subprocess.run([client, library], env=env, capture_output=True, text=True)
    print(result.stdout, end="")
    print(result.stderr, end="", file=sys.stderr)
    assert result.returncode == 0, f"the client exited with {result.returncode}"
    facts = {}
    for line in result.stdout.splitlines():
        key, _, value = line.partition("=")
        facts[key] = value
    return facts


def check(facts, key, expected):
    assert facts.get(key) == expected, f"{key}: {facts.get(key)!r}, expected {expected!r}"


def check_device(facts, index, ecc, remapped_rows):
    d = f"device.{index}"
    check(facts, f"{d}.index", str(index))
    check(facts, f"{d}.name", "Veloria Software Device")
    assert UUID.fullmatch(facts[f"{d}.uuid"]), facts[f"{d}.uuid"]
    bus = BUS_ID.fullmatch(facts[f"{d}.pci.bus_id"])
    assert bus, facts[f"{d}.pci.bus_id"]
    assert [int(part, 16) for part in bus.groups()[:3]] == \
        [int(facts[f"{d}.pci.{field}"]) for field in ("domain", "bus", "device")], d

    check(facts, f"{d}.memory.total", str(GIB))
    free, used = int(facts[f"{d}.memory.free"]), int(facts[f"{d}.memory.used"])
    assert 0 < free <= GIB and free + used == GIB, (free, used)
    check(facts, f"{d}.max_clock.memory", "1250")
    check(facts, f"{d}.memory_bus_width", "64")
    for clock in ("memory", "sm"):
        peak = int(facts[f"{d}.max_clock.{clock}"])
        for reading in ("", ".current"):
            assert 0 < int(facts[f"{d}.clock.{clock}{reading}"]) <= peak, (d, clock)
    assert 0 < int(facts[f"{d}.temperature.gpu"]) < 150
    assert int(facts[f"{d}.power_usage"]) > 0
    current = int(facts[f"{d}.clocks_event_reasons.current"], 16)
    supported = int(facts[f"{d}.clocks_event_reasons.supported"], 16)
    assert current & ~supported == 0, (hex(current), hex(supported))
    for policy in ("power", "thermal"):
        int(facts[f"{d}.violation.{policy}.time_ns"])
        check(facts, f"{d}.violation.{policy}.reference_time_set", "true")

    counters = [f"{d}.ecc_errors.{kind}.{counter}"
                for kind in ("corrected", "uncorrected") for counter in ("volatile", "aggregate")]
    if ecc:
        check(facts, f"{d}.ecc.current", "true")
        check(facts, f"{d}.ecc.pending", "true")
        for key in counters:
            check(facts, key, "0")
    else:
        # Without error correction there is no mode, and no counters.
        check(facts, f"{d}.ecc", "error:NotSupported")
        for key in counters:
            check(facts, key, "error:NotSupported")
    check(facts, f"{d}.remapped_rows", remapped_rows)

    # The lookups lead back to the same device, the bus id's short forms too;
    # a bus id without a domain is on domain 0, and the host's hash chose it.
    check(facts, f"{d}.by_uuid.index", str(index))
    for form in ("", ".domain_bus_device"):
        check(facts, f"{d}.by_pci_bus_id{form}.index", str(index))
    on_domain_zero = facts[f"{d}.pci.domain"] == "0"
    check(facts, f"{d}.by_pci_bus_id.bus_device_function.index", str(index) if on_domain_zero else "error:NotFound")


def main():
    crate, work, library = sys.argv[1:4]
    client = build(crate, work)

    facts = query(client, library, {
        "VELORIA_SOFTGPU_DEVICE_COUNT": "2",
        "VELORIA_SOFTGPU_REMAPPED_ROWS": "0@3:1:1:0",
        "VELORIA_SOFTGPU_ECC": "1@0",
    })
    check(facts, "device_count", "2")
    check_device(facts, 0, ecc=True, remapped_rows="3:1:1:0")
    check_device(facts, 1, ecc=False, remapped_rows="error:NotSupported")
    for key in ("uuid", "pci.bus_id"):
        assert facts[f"device.0.{key}"] != facts[f"device.1.{key}"], key

    for key in ("driver_version", "nvml_version"):
        assert facts[key] and not facts[key].startswith("error:"), key
    assert int(facts["cuda_driver_version"]) > 0
    text = facts["error_text.not_supported"]
    assert "support" in text.lower() and not text.startswith("error:"), text
    check(facts, "device_by_uuid.unknown", "error:NotFound")
    check(facts, "shutdown", "ok")
    print("the Rust client read every fact as set")


if __name__ == "__main__":
    main()
