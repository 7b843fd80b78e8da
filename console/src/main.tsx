import "./styles.css";
import { render } from "preact";
import { installHostBridge, sendDiagnosticsEarly } from "./backend";
import { RootView } from "./views/RootView";

// The host's answers and events reach the page through the bridge's
// dispatcher; the split event module shares it by importing it back.
installHostBridge();
// The first command goes out before the first render, so the host works on it while the page builds.
sendDiagnosticsEarly();

const root = document.getElementById("root");
if (!root) throw new Error("Missing #root element");
render(<RootView />, root);
