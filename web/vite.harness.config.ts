import { testPageConfig } from "./vite.testpage";

// The renderer harness as a page (dist-harness/), so the renderer's pixels can be checked in
// WebKitGTK as well.
export default testPageConfig("./tests/editor", "./dist-harness");
