import "./styles.css";
import { render } from "preact";
import { installHostBridge } from "./backend";
import { RootView } from "./views/RootView";

// The host's answers and events reach the page through the bridge's
// dispatcher; the split event module shares it by importing it back.
installHostBridge();

const root = document.getElementById("root");
if (!root) throw new Error("Missing #root element");
render(<RootView />, root);
