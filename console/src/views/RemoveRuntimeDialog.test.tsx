import { afterEach, expect, it } from "vitest";
import { RemoveRuntimeDialog } from "./RemoveRuntimeDialog";
import { cleanup, mount, text } from "./testing";

afterEach(cleanup);

it("announces a failed removal in the dialog", () => {
  const { host } = mount(
    <RemoveRuntimeDialog
      name="gw"
      address="gw.lan:18090"
      busy={false}
      error="the paired-runtime store could not be written"
      onCancel={() => undefined}
      onConfirm={() => undefined}
    />,
  );
  expect(text(host.querySelector('[role="alert"]'))).toBe("the paired-runtime store could not be written");
});
