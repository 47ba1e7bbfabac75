<form className="profile">
  <h1>Tell us about you</h1>
  <input placeholder="Full name" />
  <select defaultValue="design">
    <option value="design">Designer</option>
    <option value="engineering">Engineer</option>
    <option value="product">Product manager</option>
  </select>
  <button type="submit">Continue</button>
</form>
