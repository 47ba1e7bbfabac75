<form className="payment">
  <h1>Payment</h1>
  <label>
    Card number
    <input inputMode="numeric" placeholder="1234 5678 9012 3456" />
  </label>
  <div className="row">
    <input placeholder="MM/YY" />
    <input placeholder="CVC" />
  </div>
  <button type="submit">Pay $70</button>
</form>
