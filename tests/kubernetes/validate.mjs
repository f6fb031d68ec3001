// Checks Kubernetes objects against the API's own schemas: every object of
// the JSON files given (each an array of objects), by its apiVersion and
// kind. Exits 1 naming each object that is not valid, 2 when it cannot check.
// The DeviceTaintRule of dynamic resource allocation is still an alpha API
// that the schemas do not hold as a kind: its parts are checked against the
// schemas of the same parts of the stable API.
import { readFileSync } from "node:fs";

const ruleParts = async () => ({
  taint: (await import("kubernetes-models/_schemas/IoK8sApiResourceV1DeviceTaint")).validate,
  selector: (await import("kubernetes-models/_schemas/IoK8sApiResourceV1DeviceSelector")).validate,
  meta: (await import("@kubernetes-models/apimachinery/_schemas/IoK8sApimachineryPkgApisMetaV1ObjectMeta"))
    .validate,
});

async function validateDeviceTaintRule(object) {
  const parts = await ruleParts();
  const problems = [];
  const check = (name, validate, value) => {
    if (!validate(value)) problems.push(`${name}: ${JSON.stringify(validate.errors)}`);
  };
  const known = new Set(["apiVersion", "kind", "metadata", "spec"]);
  for (const key of Object.keys(object)) if (!known.has(key)) problems.push(`unknown field ${key}`);
  check("metadata", parts.meta, object.metadata ?? {});
  if (!object.metadata?.name) problems.push("metadata.name is missing");
  const spec = object.spec ?? {};
  for (const key of Object.keys(spec))
    if (key !== "deviceSelector" && key !== "taint") problems.push(`unknown field spec.${key}`);
  check("spec.taint", parts.taint, spec.taint);
  const selector = spec.deviceSelector ?? {};
  const fields = new Set(["deviceClassName", "driver", "pool", "device", "selectors"]);
  for (const key of Object.keys(selector))
    if (!fields.has(key)) problems.push(`unknown field spec.deviceSelector.${key}`);
  for (const [i, item] of (selector.selectors ?? []).entries()) check(`spec.deviceSelector.selectors[${i}]`, parts.selector, item);
  if (problems.length) throw new Error(problems.join("; "));
}

async function validate(object) {
  const [group, version] = object.apiVersion?.includes("/") ? object.apiVersion.split("/") : ["", object.apiVersion];
  if (object.kind === "DeviceTaintRule" && group === "resource.k8s.io" && version === "v1alpha3")
    return validateDeviceTaintRule(object);
  const path = `kubernetes-models/${group === "" ? "" : group + "/"}${version}/${object.kind}`;
  let model;
  try {
    model = (await import(path))[object.kind];
  } catch {
    throw new Error(`no schema for ${object.apiVersion} ${object.kind}`);
  }
  new model(object).validate();
}

let failed = 0;
let checked = 0;
for (const file of process.argv.slice(2)) {
  let objects;
  try {
    objects = JSON.parse(readFileSync(file, "utf8"));
  } catch (error) {
    console.error(`${file}: ${error.message}`);
    process.exit(2);
  }
  for (const object of objects) {
    const name = `${file}: ${object?.kind} ${object?.metadata?.name}`;
    try {
      await validate(object);
      ++checked;
    } catch (error) {
      console.error(`${name}: ${error.message}`);
      ++failed;
    }
  }
}
console.log(`${checked} valid, ${failed} not valid`);
process.exit(failed ? 1 : 0);
