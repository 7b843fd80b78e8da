/** One display text for any rejection value. */
export function errorText(value: unknown): string {
  if (value instanceof Error) return value.message;
  if (typeof value === "string") return value;
  try {
    const text = JSON.stringify(value);
    // undefined and functions have no JSON form either.
    return text === undefined ? "Request failed" : text;
  } catch {
    return "Request failed";
  }
}
