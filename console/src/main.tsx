import "./styles.css";
import { render } from "preact";
import { installHostBridge, sendDiagnosticsEarly } from "./backend";
import { installPressGuard } from "./presses";
import { RootView } from "./views/RootView";

// The host's answers and events reach the page through the bridge's
// dispatcher; the split event module shares it by importing it back.
installHostBridge();
// The first command goes out before the first render, so the host works on it while the page builds.
sendDiagnosticsEarly();

// Ahead of every listener of the page: a held Enter or Space acts once, where it was pressed.
installPressGuard(window);

const root = document.getElementById("root");
if (!root) throw new Error("Missing #root element");
render(<RootView />, root);
