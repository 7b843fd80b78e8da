import { describe, expect, it, vi } from "vitest";
import { consoleBackend, sendDiagnosticsEarly, takeDiagnostics } from "./index";

describe("the page's first command", () => {
  it("is sent once before the first render and its answer taken by the first reader only", async () => {
    const answer = { osName: "linux" };
    const diagnostics = vi.spyOn(consoleBackend, "diagnostics").mockResolvedValue(answer as never);
    sendDiagnosticsEarly();
    sendDiagnosticsEarly();
    expect(diagnostics).toHaveBeenCalledTimes(1);
    await expect(takeDiagnostics(consoleBackend)).resolves.toBe(answer);
    expect(diagnostics).toHaveBeenCalledTimes(1);
    // A later mount (or another backend) asks again.
    await takeDiagnostics(consoleBackend);
    expect(diagnostics).toHaveBeenCalledTimes(2);
    diagnostics.mockRestore();
  });
});
