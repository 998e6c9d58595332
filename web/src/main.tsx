import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { installDragRegions, windowLabel } from "./bridge";
import { markRoot, ViewRouter } from "./shell/ViewRouter";
import "./styles/shell.css";

const label = windowLabel();
markRoot(document.documentElement, label);
installDragRegions(document);

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <ViewRouter label={label} />
    </StrictMode>,
  );
}
