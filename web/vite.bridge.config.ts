import { testPageConfig } from "./vite.testpage";

// The command wrappers as a page (dist-bridge/), so the native commands are tested through the
// calls the views make.
export default testPageConfig("./tests/bridge", "./dist-bridge");
