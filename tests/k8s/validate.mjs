// Validates every document of every .yaml file in a directory against Kubernetes' own schemas
// (the npm package kubernetes-models, pinned in package-lock.json). A document of a kind not
// listed below fails too, so that nothing goes unchecked. Exit 0 when every document passes.
//   node validate.mjs <directory>
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { parseAllDocuments } from "yaml";
import { Deployment } from "kubernetes-models/apps/v1/Deployment";
import { ConfigMap } from "kubernetes-models/v1/ConfigMap";
import { Secret } from "kubernetes-models/v1/Secret";
import { Service } from "kubernetes-models/v1/Service";
import { Ingress } from "kubernetes-models/networking.k8s.io/v1/Ingress";

const kinds = {
  "apps/v1 Deployment": Deployment,
  "v1 Service": Service,
  "v1 ConfigMap": ConfigMap,
  "v1 Secret": Secret,
  "networking.k8s.io/v1 Ingress": Ingress,
};

const dir = process.argv[2];
if (!dir) {
  console.error("usage: node validate.mjs <directory of .yaml files>");
  process.exit(2);
}
const files = readdirSync(dir).filter((f) => f.endsWith(".yaml")).sort();
if (files.length === 0) {
  console.error(`no .yaml files in ${dir}`);
  process.exit(1);
}
let passed = 0;
let failed = 0;
for (const file of files) {
  const text = readFileSync(join(dir, file), "utf8");
  const docs = parseAllDocuments(text);
  const problems = [];
  docs.forEach((doc, i) => {
    if (doc.errors.length > 0) {
      problems.push(`document ${i}: YAML: ${doc.errors.map((e) => e.message).join("; ")}`);
      return;
    }
    const obj = doc.toJS();
    const kind = `${obj?.apiVersion} ${obj?.kind}`;
    const Model = kinds[kind];
    if (!Model) {
      problems.push(`document ${i}: no schema for ${kind}`);
      return;
    }
    try {
      new Model(obj).validate();
    } catch (e) {
      problems.push(`document ${i} (${kind}): ${e.message}`);
    }
  });
  if (problems.length === 0) {
    passed++;
  } else {
    failed++;
    console.error(`FAIL ${file}\n  ${problems.join("\n  ")}`);
  }
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
