//! Queries every device through the management library named on the command
//! line and prints one `key=value` line per fact. A failed query prints
//! `key=error:<kind>`, so that the caller checks failures as exactly as values.

use std::ffi::{CStr, OsStr};
use std::fmt::Display;
use std::process::ExitCode;

use nvml_wrapper::enum_wrappers::device::{
    Clock, ClockId, EccCounter, MemoryError, PerformancePolicy, TemperatureSensor,
};
use nvml_wrapper::error::{nvml_try, NvmlError};
use nvml_wrapper::{Device, Nvml};
use nvml_wrapper_sys::bindings::{nvmlReturn_enum_NVML_ERROR_NOT_SUPPORTED, NvmlLib};

fn show<T: Display>(key: &str, value: &Result<T, NvmlError>) {
    match value {
        Ok(v) => println!("{key}={v}"),
        Err(e) => println!("{key}=error:{}", kind(e)),
    }
}

// The error's variant name alone, without any payload.
fn kind(e: &NvmlError) -> String {
    let text = format!("{e:?}");
    text.split('(').next().unwrap_or_default().to_string()
}

// The safe binding has no call for remapped rows; the raw one reaches the
// same loaded library through the device's handle.
fn remapped_rows(raw: &NvmlLib, device: &Device) -> Result<String, NvmlError> {
    let (mut corrected, mut uncorrected, mut pending, mut failed) = (0u32, 0u32, 0u32, 0u32);
    let entry = raw
        .nvmlDeviceGetRemappedRows
        .as_ref()
        .map_err(|e| NvmlError::FailedToLoadSymbol(e.to_string()))?;
    nvml_try(unsafe {
        entry(
            device.handle(),
            &mut corrected,
            &mut uncorrected,
            &mut pending,
            &mut failed,
        )
    })?;
    Ok(format!("{corrected}:{uncorrected}:{pending}:{failed}"))
}

fn error_text(raw: &NvmlLib, code: u32) -> Result<String, NvmlError> {
    let entry = raw
        .nvmlErrorString
        .as_ref()
        .map_err(|e| NvmlError::FailedToLoadSymbol(e.to_string()))?;
    let text = unsafe { entry(code) };
    if text.is_null() {
        return Err(NvmlError::Unknown);
    }
    Ok(unsafe { CStr::from_ptr(text) }
        .to_string_lossy()
        .into_owned())
}

fn report(nvml: &Nvml, raw: &NvmlLib, index: u32) {
    let p = format!("device.{index}");
    let device = match nvml.device_by_index(index) {
        Ok(d) => d,
        Err(e) => return show::<u32>(&format!("{p}.handle"), &Err(e)),
    };
    show(&format!("{p}.index"), &device.index());
    show(&format!("{p}.name"), &device.name());
    let uuid = device.uuid();
    show(&format!("{p}.uuid"), &uuid);
    let pci = device.pci_info();
    // The lookup takes the id's shorter forms too: domain:bus:device and
    // bus:device.function, in hexadecimal.
    let mut short_bus_ids = Vec::new();
    if let Ok(pci) = &pci {
        println!("{p}.pci.domain={}", pci.domain);
        println!("{p}.pci.bus={}", pci.bus);
        println!("{p}.pci.device={}", pci.device);
        short_bus_ids.push((
            "domain_bus_device",
            format!("{:x}:{:x}:{:x}", pci.domain, pci.bus, pci.device),
        ));
        short_bus_ids.push((
            "bus_device_function",
            format!("{:x}:{:x}.0", pci.bus, pci.device),
        ));
    }
    let bus_id = pci.map(|pci| pci.bus_id);
    show(&format!("{p}.pci.bus_id"), &bus_id);

    match device.memory_info() {
        Ok(m) => {
            println!("{p}.memory.total={}", m.total);
            println!("{p}.memory.free={}", m.free);
            println!("{p}.memory.used={}", m.used);
        }
        Err(e) => show::<u64>(&format!("{p}.memory"), &Err(e)),
    }

    for (name, clock) in [("memory", Clock::Memory), ("sm", Clock::SM)] {
        show(
            &format!("{p}.clock.{name}"),
            &device.clock_info(clock.clone()),
        );
        show(
            &format!("{p}.clock.{name}.current"),
            &device.clock(clock.clone(), ClockId::Current),
        );
        show(
            &format!("{p}.max_clock.{name}"),
            &device.max_clock_info(clock),
        );
    }
    show(&format!("{p}.memory_bus_width"), &device.memory_bus_width());
    show(
        &format!("{p}.temperature.gpu"),
        &device.temperature(TemperatureSensor::Gpu),
    );
    show(&format!("{p}.power_usage"), &device.power_usage());
    show(
        &format!("{p}.clocks_event_reasons.current"),
        &device
            .current_throttle_reasons()
            .map(|r| format!("{:#x}", r.bits())),
    );
    show(
        &format!("{p}.clocks_event_reasons.supported"),
        &device
            .supported_throttle_reasons()
            .map(|r| format!("{:#x}", r.bits())),
    );

    match device.is_ecc_enabled() {
        Ok(mode) => {
            println!("{p}.ecc.current={}", mode.currently_enabled);
            println!("{p}.ecc.pending={}", mode.pending_enabled);
        }
        Err(e) => show::<bool>(&format!("{p}.ecc"), &Err(e)),
    }
    for (error_name, error) in [
        ("corrected", MemoryError::Corrected),
        ("uncorrected", MemoryError::Uncorrected),
    ] {
        for (counter_name, counter) in [
            ("volatile", EccCounter::Volatile),
            ("aggregate", EccCounter::Aggregate),
        ] {
            show(
                &format!("{p}.ecc_errors.{error_name}.{counter_name}"),
                &device.total_ecc_errors(error.clone(), counter),
            );
        }
    }
    show(&format!("{p}.remapped_rows"), &remapped_rows(raw, &device));

    for (name, policy) in [
        ("power", PerformancePolicy::Power),
        ("thermal", PerformancePolicy::Thermal),
    ] {
        match device.violation_status(policy) {
            Ok(v) => {
                println!("{p}.violation.{name}.time_ns={}", v.violation_time);
                println!(
                    "{p}.violation.{name}.reference_time_set={}",
                    v.reference_time > 0
                );
            }
            Err(e) => show::<u64>(&format!("{p}.violation.{name}"), &Err(e)),
        }
    }

    if let Ok(uuid) = uuid {
        show(
            &format!("{p}.by_uuid.index"),
            &nvml.device_by_uuid(uuid).and_then(|d| d.index()),
        );
    }
    for (form, id) in short_bus_ids {
        show(
            &format!("{p}.by_pci_bus_id.{form}.index"),
            &nvml.device_by_pci_bus_id(id).and_then(|d| d.index()),
        );
    }
    if let Ok(bus_id) = bus_id {
        show(
            &format!("{p}.by_pci_bus_id.index"),
            &nvml.device_by_pci_bus_id(bus_id).and_then(|d| d.index()),
        );
    }
}

fn main() -> ExitCode {
    let path = match std::env::args_os().nth(1) {
        Some(p) => p,
        None => {
            eprintln!("usage: veloria-nvml-client <path of the management library>");
            return ExitCode::from(2);
        }
    };
    let nvml = match Nvml::builder().lib_path(OsStr::new(&path)).init() {
        Ok(n) => n,
        Err(e) => {
            eprintln!("initialising the library failed: {e:?}");
            return ExitCode::FAILURE;
        }
    };
    // Loading the same path again only counts up the loaded library's
    // references; its handles and state are the ones the safe binding holds.
    let raw = match unsafe { NvmlLib::new(&path) } {
        Ok(l) => l,
        Err(e) => {
            eprintln!("loading the library's raw entry points failed: {e}");
            return ExitCode::FAILURE;
        }
    };

    show("driver_version", &nvml.sys_driver_version());
    show("nvml_version", &nvml.sys_nvml_version());
    show("cuda_driver_version", &nvml.sys_cuda_driver_version());
    show(
        "error_text.not_supported",
        &error_text(&raw, nvmlReturn_enum_NVML_ERROR_NOT_SUPPORTED),
    );
    show(
        "device_by_uuid.unknown",
        &nvml
            .device_by_uuid("GPU-00000000-0000-0000-0000-000000000000")
            .map(|_| "found"),
    );

    let count = nvml.device_count();
    show("device_count", &count);
    for index in 0..*count.as_ref().unwrap_or(&0) {
        report(&nvml, &raw, index);
    }

    match nvml.shutdown() {
        Ok(()) => {
            println!("shutdown=ok");
            ExitCode::SUCCESS
        }
        Err(e) => {
            println!("shutdown=error:{}", kind(&e));
            ExitCode::FAILURE
        }
    }
}
