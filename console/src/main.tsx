import "./styles.css";
import { render } from "preact";

// Placeholder entry until the root view lands.
const root = document.getElementById("root");
if (!root) throw new Error("Missing #root element");
render(<main class="app">Quarnvale</main>, root);
